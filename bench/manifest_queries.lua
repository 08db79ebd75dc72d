-- wrk script: manifest requests mixed as the program's starts send them. Arguments
-- after "--": "close" (a new connection per request, as each start makes) or
-- "keep-alive" (connections kept, as from a CDN's edge), then optionally one fixed path
-- to ask instead of the mix. done() prints one line of key=value pairs for bench.

-- os=Vista only comes with is64bit=0; most computers are 64-bit Windows.
local MIX = {
  {"/dl/wininstaller.php?os=Windows&is64bit=1", 85},
  {"/dl/wininstaller.php?os=Windows&is64bit=0", 13},
  {"/dl/wininstaller.php?os=Vista&is64bit=0", 2},
}

function init(args)
  local headers = {}
  if args[1] == "close" then
    headers["Connection"] = "close"
  end
  -- Requests are formatted once here: formatting per request would load wrk, not nginx.
  cycle = {}
  if args[2] then
    table.insert(cycle, wrk.format("GET", args[2], headers))
  else
    for _, entry in ipairs(MIX) do
      local text = wrk.format("GET", entry[1], headers)
      for _ = 1, entry[2] do
        table.insert(cycle, text)
      end
    end
    -- A fixed shuffle: the same mix in every run, without runs of one query.
    math.randomseed(1)
    for i = #cycle, 2, -1 do
      local j = math.random(i)
      cycle[i], cycle[j] = cycle[j], cycle[i]
    end
  end
  sent = 0
end

function request()
  sent = sent + 1
  return cycle[(sent - 1) % #cycle + 1]
end

function done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    "result requests=%d seconds=%.3f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f "
    .. "socket_errors=%d status_errors=%d timeouts=%d\n",
    summary.requests, summary.duration / 1e6, latency:percentile(50) / 1e3,
    latency:percentile(99) / 1e3, latency.max / 1e3,
    errors.connect + errors.read + errors.write, errors.status, errors.timeout))
end
