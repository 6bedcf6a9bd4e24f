/*
 * Turns the lines' snapshots into two texts, the JSON status and the metrics, and holds the page
 * whose script polls the first. StatusJson builds one tree and writes it out at the end;
 * MetricsText goes through all lines once per metric, with a header before the samples. Neither
 * reads a clock: the caller passes the time, so one answer is consistent in itself. The script in
 * StatusPage reads the JSON by its key names, so a key renamed in StatusJson must be renamed there
 * too.
 */
#include "qencomd/Report.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "files/Printable.h"

namespace qencom::daemon {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the fraction of a second. Clock is the system clock, so the result is negative if the
// clock was set back between the two times.
double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// An unset time becomes null and does not drop out, so every line's entry has the same keys.
Json TimeOrNull(const std::optional<Clock::time_point>& time) {
  return time ? Json(Rfc3339(*time)) : Json(nullptr);
}

// A label value of the text format: backslash, quote and line feed escaped.
std::string Label(const std::string& text) {
  // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b, and
  // a\b becomes a\\b.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One metric as the text format announces it. The help goes out unescaped, so it must not contain
// a line feed.
struct Family {
  const char* name;
  const char* type;
  const char* help;
};

// Belongs once before all samples of its name: the format allows one TYPE line per metric and
// wants its samples in one group.
void Header(std::string& out, const Family& family) {
  out += std::string("# HELP ") + family.name + " " + family.help + "\n";
  out += std::string("# TYPE ") + family.name + " " + family.type + "\n";
}

// The labels come without their braces and with their values already escaped by Label.
void Sample(std::string& out, const char* name, const std::string& labels, double value) {
  char number[64];
  // 17 significant digits bring any double back exactly, and whole numbers stay plain: 1234567
  // prints as 1234567, while 0.1 prints as 0.10000000000000001.
  std::snprintf(number, sizeof number, "%.17g", value);
  out += std::string(name) + "{" + labels + "} " + number + "\n";
}

}  // namespace

std::string Rfc3339(Clock::time_point time) {
  const std::time_t seconds = Clock::to_time_t(time);
  // gmtime_r fills this local struct, where gmtime would share one buffer between threads. It
  // yields UTC, which is what makes the literal Z in the format true.
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // A four-digit year gives 20 characters and the closing null, well within 32.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string StatusJson(const std::vector<LineSnapshot>& lines, Clock::time_point started,
                       Clock::time_point now) {
  Json root;
  root["started"] = Rfc3339(started);
  root["now"] = Rfc3339(now);
  // Made an array explicitly: a default Json is null, and with no lines the page's loop over
  // status.lines would then fail.
  Json array = Json::array();
  for (const LineSnapshot& line : lines) {
    Json entry;
    entry["name"] = line.config.name;
    entry["role"] = RoleName(line.config.role);
    entry["device"] = files::Printable(line.device);
    entry["slot"] = line.slot;
    entry["state"] = line.state;
    entry["up"] = line.up;
    entry["remote"] = files::Printable(RemoteOf(line.config));
    if (line.file) {
      // A braced list whose elements are all pairs starting with a string becomes an object; a
      // single element of another shape would turn the whole list into an array.
      entry["file"] = {{"name", files::Printable(line.file->name)},
                       {"direction", line.file->sending ? "sending" : "receiving"},
                       {"bytes_done", line.file->bytesDone},
                       {"bytes_expected", line.file->bytesExpected}};
    } else {
      // The page tests this for null to leave the file and progress cells empty.
      entry["file"] = nullptr;
    }
    // The same two counters appear in MetricsText as the causes resent and damaged_or_silent, so
    // the two outputs can be compared.
    entry["retries"] = {{"resent", line.counters.retriesSending},
                        {"damaged_or_silent", line.counters.retriesReceiving}};
    entry["reopens"] = line.counters.reopens;
    entry["backoff_seconds"] = line.backoffSeconds;
    // No error is null and not an empty text, so a reader need not know that the snapshot marks it
    // by an empty string.
    entry["last_error"] = line.lastError.empty() ? Json(nullptr) : Json(line.lastError);
    entry["last_error_at"] = TimeOrNull(line.lastErrorAt);
    entry["last_good"] = TimeOrNull(line.lastGood);
    entry["next_poll"] = TimeOrNull(line.nextPoll);
    entry["counters"] = {{"files_sent", line.counters.filesSent},
                         {"files_received", line.counters.filesReceived},
                         {"files_failed", line.counters.filesFailed},
                         {"bytes_sent", line.counters.bytesSent},
                         {"bytes_received", line.counters.bytesReceived}};
    array.push_back(std::move(entry));
  }
  root["lines"] = std::move(array);
  // Indent -1 puts everything on one line. Bytes that are not UTF-8 are replaced, since the
  // default handler would throw and one odd text would cost the status of all lines.
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MetricsText(const std::vector<LineSnapshot>& lines, Clock::time_point now) {
  std::string out;
  // Writes one whole metric: the header, then the sampler's output for each line. The sampler gets
  // the line label ready made and appends its own after a comma, as in line="a",result="sent".
  // With no lines the header still goes out alone.
  const auto each = [&](const Family& family, auto sample) {
    Header(out, family);
    for (const LineSnapshot& line : lines) sample(line, "line=\"" + Label(line.config.name) + "\"");
  };
  each({"qencomd_line_up", "gauge", "1 while the line is open or ready to call, 0 while it is down."},
       [&](const LineSnapshot& line, const std::string& labels) {
         Sample(out, "qencomd_line_up", labels + ",role=\"" + RoleName(line.config.role) + "\"",
                line.up ? 1 : 0);
       });
  each({"qencomd_transfers_total", "counter", "Files carried, by result."},
       [&](const LineSnapshot& line, const std::string& labels) {
         // Each result is a series of its own under the same name, so a sum over the metric counts
         // failed files too. The cast to double is exact up to 2^53.
         Sample(out, "qencomd_transfers_total", labels + ",result=\"sent\"",
                static_cast<double>(line.counters.filesSent));
         Sample(out, "qencomd_transfers_total", labels + ",result=\"received\"",
                static_cast<double>(line.counters.filesReceived));
         Sample(out, "qencomd_transfers_total", labels + ",result=\"failed\"",
                static_cast<double>(line.counters.filesFailed));
       });
  each({"qencomd_bytes_total", "counter", "Bytes of files carried, by direction."},
       [&](const LineSnapshot& line, const std::string& labels) {
         Sample(out, "qencomd_bytes_total", labels + ",direction=\"sent\"",
                static_cast<double>(line.counters.bytesSent));
         Sample(out, "qencomd_bytes_total", labels + ",direction=\"received\"",
                static_cast<double>(line.counters.bytesReceived));
       });
  each({"qencomd_block_retries_total", "counter",
        "Block retries: frames sent again, and damaged or silent blocks answered."},
       [&](const LineSnapshot& line, const std::string& labels) {
         Sample(out, "qencomd_block_retries_total", labels + ",cause=\"resent\"",
                static_cast<double>(line.counters.retriesSending));
         Sample(out, "qencomd_block_retries_total", labels + ",cause=\"damaged_or_silent\"",
                static_cast<double>(line.counters.retriesReceiving));
       });
  each({"qencomd_reopens_total", "counter", "Opens of the line's port after it had failed."},
       [&](const LineSnapshot& line, const std::string& labels) {
         // Takes no label beyond the line's own, so there is one series per line.
         Sample(out, "qencomd_reopens_total", labels, static_cast<double>(line.counters.reopens));
       });
  each({"qencomd_seconds_since_good_exchange", "gauge",
        "Seconds since the line last carried a whole file; absent before its first."},
       [&](const LineSnapshot& line, const std::string& labels) {
         // A line without a good exchange gets no sample, because 0 would read as one that has
         // just succeeded. The header is written all the same.
         if (line.lastGood)
           Sample(out, "qencomd_seconds_since_good_exchange", labels,
                  SecondsBetween(*line.lastGood, now));
       });
  return out;
}

// Built on the first call, which C++ makes safe between threads, and kept until the program ends,
// so the reference stays valid for callers.
const std::string& StatusPage() {
  static const std::string page = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>qencomd</title>
<style>
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 0.3em; }
#summary { color: #555; margin-bottom: 1em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: 0.35em 0.6em; border-bottom: 1px solid #ddd; font-size: 0.9em; white-space: nowrap; }
td.error { white-space: normal; }
th { background: #eee; }
.state { font-weight: 600; }
.up .state { color: #17643a; }
.down .state { color: #a31515; }
.bar { width: 12em; height: 0.9em; background: #e3e3e3; border-radius: 3px; overflow: hidden; display: inline-block; vertical-align: middle; }
.fill { height: 100%; background: #2f6fb3; width: 0; }
.error { color: #a31515; }
#stale { color: #a31515; display: none; }
</style>
</head>
<body>
<h1>qencomd</h1>
<div id="summary">loading&hellip;</div>
<div id="stale">the daemon does not answer</div>
<table>
<thead><tr><th>Line</th><th>Role</th><th>State</th><th>Device</th><th>File</th><th>Progress</th><th>Files</th><th>Last error</th></tr></thead>
<tbody id="lines"></tbody>
</table>
<script>
"use strict";
function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}
function render(status) {
  const body = document.getElementById("lines");
  const rows = [];
  let up = 0;
  for (const line of status.lines) {
    if (line.up) up++;
    const row = document.createElement("tr");
    row.className = line.up ? "up" : "down";
    row.dataset.line = line.name;
    cell(row, line.name);
    cell(row, line.role);
    cell(row, line.state + (line.backoff_seconds ? " (" + line.backoff_seconds + " s)" : ""), "state");
    cell(row, line.device);
    const file = line.file;
    cell(row, file ? file.name + (file.direction === "sending" ? " \u2192" : " \u2190") : "");
    const progress = cell(row, "");
    if (file) {
      const bar = document.createElement("div");
      bar.className = "bar";
      const fill = document.createElement("div");
      fill.className = "fill";
      const fraction = file.bytes_expected > 0 ? file.bytes_done / file.bytes_expected : 0;
      fill.style.width = (100 * fraction).toFixed(1) + "%";
      bar.appendChild(fill);
      progress.appendChild(bar);
      progress.appendChild(document.createTextNode(" " + file.bytes_done + " / " + file.bytes_expected));
    }
    const c = line.counters;
    cell(row, c.files_sent + " sent, " + c.files_received + " received, " + c.files_failed + " failed");
    cell(row, line.last_error ? line.last_error + " (" + line.last_error_at + ")" : "", "error");
    rows.push(row);
  }
  body.replaceChildren(...rows);
  document.getElementById("summary").textContent =
    status.lines.length + " lines, " + up + " up, " + (status.lines.length - up) + " down; " + status.now;
}
async function refresh() {
  try {
    const answer = await fetch("status", { cache: "no-store" });
    render(await answer.json());
    document.getElementById("stale").style.display = "none";
  } catch (error) {
    document.getElementById("stale").style.display = "block";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)page";
  return page;
}

}  // namespace qencom::daemon
