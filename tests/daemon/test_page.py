"""The status page in headless Chromium: a row per line, a progress bar that moves during a
transfer and the last error of a line that is down; its screenshot is kept as an artefact. And
the systemd unit as systemd-analyze reads it."""
from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, DAEMON, HOST, SOURCE_DIR, Daemon, pattern, start_cable, wait_for

CHROMIUM = Path("/usr/bin/chromium")
CHROMEDRIVER = Path("/usr/bin/chromedriver")
ARTEFACTS = Path(os.environ.get("QENCOM_ARTEFACTS", BUILD_DIR / "test-artefacts"))
UNIT = SOURCE_DIR / "tools" / "qencomd" / "systemd" / "qencomd.service"


@pytest.fixture
def browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = str(CHROMIUM)
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,520"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(str(CHROMEDRIVER)), options=options)
    try:
        yield driver
    finally:
        driver.quit()


def test_the_page_shows_every_line_and_a_moving_progress_bar(tmp_path: Path, processes,
                                                              browser) -> None:
    ends = {name: start_cable(processes, tmp_path, *(("--rate", "19200") if name == "north" else ()))
            for name in ("north", "south", "harbour")}
    for name in ("in", "served", "out"):
        (tmp_path / name).mkdir()
    config = "[status]\nport = 0\n" \
        f'[[line]]\nname = "north"\ndevice = "{ends["north"][0]}"\nrole = "receive"\ninbox = "in"\n' \
        f'[[line]]\nname = "south"\ndevice = "{ends["south"][0]}"\nrole = "serve"\ndirectory = "served"\n' \
        f'[[line]]\nname = "harbour"\ndevice = "{ends["harbour"][0]}"\nrole = "send"\noutbox = "out"\n' \
        f'[[line]]\nname = "ts1-port4"\ndevice = "socket://127.0.0.1:1"\nrole = "receive"\n' \
        'inbox = "in"\nbackoff_max = 4\n'
    daemon = Daemon(processes, tmp_path, config)
    source = tmp_path / "report.pdf"
    source.write_bytes(pattern(16000, 4))
    processes.start([HOST, "send", "--device", ends["north"][1], "--quiet", source])
    browser.get(daemon.url)

    # The page rebuilds its rows every second: each look reads them whole, in one script.
    def rows():
        return {row["line"]: row for row in browser.execute_script("""
            return [...document.querySelectorAll("#lines tr")].map(row => ({
              line: row.dataset.line, text: row.innerText,
              state: row.querySelector(".state").textContent,
              width: parseFloat((row.querySelector(".fill") || {style: {}}).style.width || "0")}));
            """)}
    seen = wait_for(lambda: (lambda shown: shown if len(shown) == 4 else None)(rows()), 20,
                    "four rows")
    assert sorted(seen) == ["harbour", "north", "south", "ts1-port4"]
    first = wait_for(lambda: rows()["north"]["width"], 30, "a progress bar on north")
    wait_for(lambda: rows()["north"]["width"] > first, 20, "the bar moves without a reload")
    down = wait_for(lambda: (lambda row: row if "cannot open" in row["text"] else None)(
        rows()["ts1-port4"]), 20, "the down line's last error")
    assert down["state"].startswith("down")
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(ARTEFACTS / "qencomd-status.png"))


def test_the_unit_passes_systemd_analyze_verify(tmp_path: Path) -> None:
    unit = tmp_path / "qencomd.service"
    unit.write_text(UNIT.read_text().replace("/usr/sbin/qencomd", str(DAEMON)))
    checked = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)],
                             capture_output=True, text=True, timeout=60)
    assert (checked.returncode, checked.stdout + checked.stderr) == (0, "")
