-- wrk script of the load tests: every answer must be status 200 with exactly
-- the expected body. Arguments (after "--"): the file holding the expected
-- body, and the file to write the figures to (one JSON object).

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local f = assert(io.open(args[1], "rb"))
  expected = f:read("*a")
  f:close()
  report = args[2]
  statuses = {}
  mismatched = 0
  sample = ""
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if status ~= 200 or body ~= expected then
    mismatched = mismatched + 1
    if sample == "" then sample = tostring(status) .. " " .. string.sub(body or "", 1, 200) end
  end
end

local function quote(text)
  return '"' .. string.gsub(text, '[%c"\\]', function(c) return string.format("\\u%04x", string.byte(c)) end) .. '"'
end

function done(summary, latency, requests)
  local counts = {}
  local mismatches = 0
  local first_sample = ""
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("statuses")) do
      counts[status] = (counts[status] or 0) + n
    end
    mismatches = mismatches + thread:get("mismatched")
    if first_sample == "" then first_sample = thread:get("sample") end
  end
  local parts = {}
  for status, n in pairs(counts) do
    table.insert(parts, string.format('"%d": %d', status, n))
  end
  local e = summary.errors
  local out = assert(io.open(threads[1]:get("report"), "w"))
  out:write(string.format(
    '{"requests": %d, "duration_s": %.3f, "bytes": %d, "statuses": {%s}, "mismatched": %d, "sample": %s, ' ..
    '"errors": {"connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d}, ' ..
    '"latency_ms": {"p50": %.2f, "p90": %.2f, "p99": %.2f, "max": %.2f, "mean": %.2f}}\n',
    summary.requests, summary.duration / 1e6, summary.bytes, table.concat(parts, ", "), mismatches,
    quote(first_sample), e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, latency.mean / 1000))
  out:close()
end
