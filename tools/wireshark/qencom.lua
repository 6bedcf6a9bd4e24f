-- Wireshark dissector for the captures that `qencom spy --pcap FILE` writes.
--
-- Each record of such a capture (link type USER0) is one event of the spy's trace: a byte that
-- says which side sent it (0: the spy's first port A, 1: its second port B), then the event's
-- bytes as they were on the line. This dissector names the event again from those bytes, as the
-- spy does: the control sequences, data frames with their check verified (the XOR block check,
-- or in the numbered mode the CRC-16 chained from the frame before), and prefix records field by
-- field. The CRC chain and the numbered mode run through the capture, so the records are read
-- in order, once; what the first reading found is kept for each record.
--
--   tshark -X lua_script:qencom.lua -r capture.pcap -V
--
-- A block size given to the spy with --block is not known here; sizes are learnt from prefix
-- records and good frames, as the spy learns them without it.

local qencom = Proto("qencom", "QENCOM00 block procedure")

local STX, ETX, EOT, ENQ, DLE, CR, LF = 0x02, 0x03, 0x04, 0x05, 0x10, 0x0D, 0x0A
local ACK0_PLAIN, ACK1_PLAIN = 0x06, 0x15
local NUMBERED_NAK = 0xFF
-- The kind bits of a numbered acknowledgement, and the patterns of its two kinds.
local KIND_MASK, POSITIVE_KIND, NEGATIVE_KIND = 0x13, 0x02, 0x11
local CRC_POLYNOMIAL = 0x1021
local BCC_SEED = ETX
-- The library's header publishes these; the test suite checks that they agree with it.
local RECORD_SIZE = 64
local SMALLEST_BLOCK, LARGEST_BLOCK = 1, 4096

-- The prefix record's fields: name, offset, length.
local RECORD_FIELDS = {
  {"lead", 0, 5, "Lead"}, {"body", 5, 20, "Body"}, {"kind", 25, 1, "Kind"},
  {"block_size", 26, 4, "Block size"}, {"file_id", 30, 6, "File identifier"},
  {"file_size", 36, 9, "File size"}, {"block_count", 45, 8, "Block count"},
  {"trail", 53, 11, "Trail"},
}
local RECORD_KINDS = {S = "the remote station sends the file", R = "the remote station requests the file",
                      B = "both ways, the request follows"}
-- Each field's offset and length by its name.
local FIELD = {}
for _, field in ipairs(RECORD_FIELDS) do FIELD[field[1]] = {offset = field[2], length = field[3]} end

local f = qencom.fields
f.direction = ProtoField.uint8("qencom.direction", "Sent by", base.DEC, {[0] = "A", [1] = "B"})
f.event = ProtoField.string("qencom.event", "Event")
f.ack_number = ProtoField.uint8("qencom.ack_number", "Acknowledgement number")
f.length = ProtoField.uint16("qencom.length", "Data bytes")
f.check = ProtoField.string("qencom.check", "Check")
f.check_value = ProtoField.uint16("qencom.check_value", "Check as received", base.HEX)
f.check_expected = ProtoField.uint16("qencom.check_expected", "Check as computed", base.HEX)
f.check_ok = ProtoField.bool("qencom.check_ok", "Check verified")
f.repeated = ProtoField.bool("qencom.repeated", "Sent again with its first check")
f.complete = ProtoField.bool("qencom.complete", "Ends with ETX and its check")
f.start_ok = ProtoField.bool("qencom.start_ok", "Starts with STX")
f.data = ProtoField.bytes("qencom.data", "Data")
for _, field in ipairs(RECORD_FIELDS) do
  f["prefix_" .. field[1]] = ProtoField.string("qencom.prefix." .. field[1], field[4])
end

local band, bxor, lshift, rshift = bit32.band, bit32.bxor, bit32.lshift, bit32.rshift

local crc_table = {}
for index = 0, 255 do
  local crc = lshift(index, 8)
  for _ = 1, 8 do
    if band(crc, 0x8000) ~= 0 then
      crc = bxor(lshift(crc, 1), CRC_POLYNOMIAL)
    else
      crc = lshift(crc, 1)
    end
  end
  crc_table[index] = band(crc, 0xFFFF)
end

-- bytes is a Lua array of byte values; the CRC of bytes[from..to] with the register at seed.
local function crc16(bytes, from, to, seed)
  local crc = seed
  for i = from, to do
    crc = band(bxor(crc_table[band(bxor(rshift(crc, 8), bytes[i]), 0xFF)], lshift(crc, 8)), 0xFFFF)
  end
  return crc
end

local function bcc(bytes, from, to)
  local value = BCC_SEED
  for i = from, to do value = bxor(value, bytes[i]) end
  return value
end

-- The line as the capture has shown it so far.
local state
local function reset_state()
  state = {
    numbered = false,  -- after a numbered bid, until a disconnect: CRC frames
    chain = 0,         -- the CRC chain's value
    previous = 0,      -- its value before the last good frame
    sizes = {[0] = {[RECORD_SIZE] = true}, [1] = {[RECORD_SIZE] = true}},
  }
end
reset_state()
local results = {}  -- what the first reading found, by record number

local SEQUENCES = {
  {"ENQ bid", {0x51, 0x45, 0x4E, ENQ}},
  {"ENQ bid, numbered", {0x51, 0x45, 0x4E, 0x48, 0x31, ENQ}},
  {"ENQ ENQ", {ENQ, ENQ}},
  {"EOT", {EOT, EOT}},
  {"DLE EOT", {DLE, EOT}},
  {"DLE ENQ", {DLE, ENQ}},
}
local CARRIER_LOST = {0x4E, 0x4F, 0x20, 0x43, 0x41, 0x52, 0x52, 0x49, 0x45, 0x52, CR}

local function printable(byte) return byte >= 0x20 and byte < 0x7F end

local function equals(bytes, sequence)
  if #bytes ~= #sequence then return false end
  for i = 1, #bytes do if bytes[i] ~= sequence[i] then return false end end
  return true
end

local function starts_with(bytes, sequence)
  if #bytes < #sequence then return false end
  for i = 1, #sequence do if bytes[i] ~= sequence[i] then return false end end
  return true
end

local function field_text(bytes, first, offset, length)
  local text = {}
  for i = first + offset, first + offset + length - 1 do
    if bytes[i] == 0 then break end
    text[#text + 1] = string.char(bytes[i])
  end
  return table.concat(text)
end

-- An integer as a remote station writes it and the library reads it: leading blanks, an
-- optional sign, then decimal digits, or hexadecimal ones after "$" or "0x", and nothing after.
local function record_integer(text)
  local sign, digits = text:match("^ *([+-]?)(.*)$")
  local hex = digits:match("^%$(%x+)$") or digits:match("^0x(%x+)$")
  local value = hex and tonumber(hex, 16) or (digits:match("^%d+$") and tonumber(digits, 10))
  if not value then return nil end
  return sign == "-" and -value or value
end

-- The block size a prefix record announces, when the data (bytes[first..first+63]) are one.
local function record_block_size(bytes, first, length)
  if length ~= RECORD_SIZE then return nil end
  local kind = string.char(bytes[first + FIELD.kind.offset])
  if not RECORD_KINDS[kind] then return nil end
  return record_integer(field_text(bytes, first, FIELD.block_size.offset, FIELD.block_size.length))
end

local function check_size() return state.numbered and 2 or 1 end

-- A frame from bytes[1]: its data, its check, and what the check says.
local function read_frame(bytes, direction, start_ok)
  local result = {event = "frame", start_ok = start_ok, check = state.numbered and "crc" or "bcc"}
  local size = check_size()
  local etx = #bytes - size
  if #bytes < 2 + size or bytes[etx] ~= ETX then
    result.complete = false
    result.first, result.length = 2, #bytes - 1
    return result
  end
  result.complete = true
  result.first, result.length = 2, etx - 2
  local last = etx - 1
  if state.numbered then
    result.received = bytes[etx + 1] * 256 + bytes[etx + 2]
    result.expected = crc16(bytes, 2, last, state.chain)
    result.check_ok = result.received == result.expected
    result.repeated = not result.check_ok and result.received == crc16(bytes, 2, last, state.previous)
    -- A frame that no link takes, its STX being damaged, moves no chain.
    if result.check_ok and start_ok then
      state.previous, state.chain = state.chain, result.expected
    end
  else
    result.received = bytes[#bytes]
    result.expected = bcc(bytes, 2, last)
    result.check_ok = result.received == result.expected
    result.repeated = false
  end
  if result.check_ok or result.repeated then
    state.sizes[direction][result.length] = true
    local announced = record_block_size(bytes, 2, result.length)
    if announced then
      result.record = true
      if announced >= SMALLEST_BLOCK and announced <= LARGEST_BLOCK then
        state.sizes[0][announced], state.sizes[1][announced] = true, true
      end
    end
    result.check_ok = true
  end
  return result
end

local function read_acknowledgement(value)
  if not state.numbered then
    if value == ACK0_PLAIN then return {event = "ACK0"} end
    if value == ACK1_PLAIN then return {event = "ACK1"} end
    return nil
  end
  if value == NUMBERED_NAK then return {event = "NAK"} end
  local kind = band(value, KIND_MASK)
  -- Count in bits 7..5, group in bits 3..2: together the number 0..31.
  local number = band(rshift(value, 2), 0x03) * 8 + rshift(value, 5)
  if kind == POSITIVE_KIND then return {event = "ACK0", ack_number = number} end
  if kind == NEGATIVE_KIND then return {event = "ACK1", ack_number = number} end
  return nil
end

local function classify(bytes, direction)
  for _, entry in ipairs(SEQUENCES) do
    if equals(bytes, entry[2]) then
      if entry[1] == "ENQ bid, numbered" then state.numbered = true end
      if entry[1] == "DLE EOT" then
        state.numbered, state.chain, state.previous = false, 0, 0
      end
      return {event = entry[1]}
    end
  end
  if #bytes == 2 and bytes[1] == DLE then
    local ack = read_acknowledgement(bytes[2])
    if ack then return ack end
  end
  if starts_with(bytes, CARRIER_LOST) then return {event = "NO CARRIER"} end
  if bytes[1] == STX then return read_frame(bytes, direction, true) end
  -- A frame of a size seen on the line whose STX was damaged.
  local n = #bytes - 2 - check_size()
  if n >= 0 and state.sizes[direction][n] and bytes[n + 2] == ETX then
    return read_frame(bytes, direction, false)
  end
  -- Bytes that make nothing: a modem's text, or unknown bytes.
  for i = 1, #bytes do
    local byte = bytes[i]
    if not (printable(byte) or byte == CR or byte == LF) then return {event = "unknown"} end
  end
  return {event = "text"}
end

function qencom.init()
  reset_state()
  results = {}
end

function qencom.dissector(buffer, pinfo, tree)
  if buffer:len() < 1 then return 0 end
  local direction = buffer(0, 1):uint()
  local count = buffer:len() - 1
  local line = count > 0 and buffer(1) or buffer(0, 1)
  local result = results[pinfo.number]
  if not result then
    local bytes = {}
    for i = 1, count do bytes[i] = buffer(i, 1):uint() end
    if count == 0 then
      result = {event = "unknown"}
    else
      result = classify(bytes, direction)
      if result.record then
        result.fields = {}
        for _, field in ipairs(RECORD_FIELDS) do
          result.fields[field[1]] = field_text(bytes, result.first, field[2], field[3])
        end
      end
    end
    results[pinfo.number] = result
  end

  pinfo.cols.protocol = "QENCOM"
  pinfo.cols.src = direction == 0 and "A" or "B"
  pinfo.cols.dst = direction == 0 and "B" or "A"
  local subtree = tree:add(qencom, buffer(), "QENCOM00: " .. result.event)
  subtree:add(f.direction, buffer(0, 1))
  subtree:add(f.event, line, result.event)
  local info = result.event
  if result.ack_number then
    subtree:add(f.ack_number, line, result.ack_number)
    info = info .. " #" .. result.ack_number
  end
  if result.event == "frame" then
    subtree:add(f.length, line, result.length)
    subtree:add(f.check, line, result.check)
    subtree:add(f.complete, line, result.complete)
    subtree:add(f.start_ok, line, result.start_ok)
    if result.length > 0 then subtree:add(f.data, buffer(result.first, result.length)) end
    info = string.format("%s <%d bytes>", result.start_ok and "STX" or "damaged STX", result.length)
    if result.complete then
      subtree:add(f.check_value, line, result.received)
      subtree:add(f.check_expected, line, result.expected)
      subtree:add(f.check_ok, line, result.check_ok)
      subtree:add(f.repeated, line, result.repeated)
      local verdict = result.repeated and "ok, block sent again" or (result.check_ok and "ok" or "BAD")
      local digits = result.check == "crc" and "%04X" or "%02X"
      info = string.format("%s ETX %s " .. digits .. " %s", info, result.check:upper(), result.received,
                           verdict)
    else
      info = info .. " without a valid end"
    end
    if result.fields then
      local record = subtree:add(qencom, buffer(result.first, RECORD_SIZE), "Prefix record")
      for _, field in ipairs(RECORD_FIELDS) do
        local item = record:add(f["prefix_" .. field[1]], buffer(result.first + field[2], field[3]),
                                result.fields[field[1]])
        if field[1] == "kind" then item:append_text(" (" .. RECORD_KINDS[result.fields.kind] .. ")") end
      end
      info = info .. ", prefix record: kind '" .. result.fields.kind .. "', " ..
             result.fields.file_id .. ", blocks of " .. result.fields.block_size
    end
  end
  pinfo.cols.info = info
  return buffer:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, qencom)
