-- Mixed PTZ requests for wrk, one connection per thread (-c equal to -t).
-- Request n of thread t (n = 1, 2, ...), by n % 4:
--   0: pan=t*1000&tilt=-(n%90)*1000  one absolute move "t.000000,(90-n%90).000000"
--   1: panby=t&tiltby=n              one relative move "t,n"
--   2: zoom=(t*1000000+n)*10         one queue message, level t*1000000+n
--   3: no parameters                 the position report, two zoom stops
-- Each thread stops after the number of answers given as the script's
-- argument. done() prints one "thread" line per thread for the driver.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

local report = "pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n"

function init(args)
  limit = tonumber(args[1]) or 100
  sent, answered, wrong, errors5xx = 0, 0, 0, 0
  pending = {}
  -- wrk calls the first thread's request() once more, right after init, to
  -- see how many requests it returns; that one is never sent.
  probe = id == 1
end

function request()
  if probe then
    probe = false
    return wrk.format("GET", "/ptz")
  end
  sent = sent + 1
  local n, kind, path = sent, sent % 4
  if kind == 0 then
    path = "/ptz?pan=" .. id * 1000 .. "&tilt=-" .. (n % 90) * 1000
  elseif kind == 1 then
    path = "/ptz?panby=" .. id .. "&tiltby=" .. n
  elseif kind == 2 then
    path = "/ptz?zoom=" .. (id * 1000000 + n) * 10
  else
    path = "/ptz"
  end
  table.insert(pending, kind)
  return wrk.format("GET", path)
end

function response(status, headers, body)
  local kind = table.remove(pending, 1)
  answered = answered + 1
  if status >= 500 then errors5xx = errors5xx + 1 end
  local want = kind == 3 and report or "OK\r\n"
  if status ~= 200 or body ~= want then
    wrong = wrong + 1
    if wrong == 1 then io.stderr:write("first wrong answer: status " .. status .. ", body " .. body .. "\n") end
  end
  if answered >= limit then wrk.thread:stop() end
end

function done(summary, latency, requests)
  for _, t in ipairs(threads) do
    io.write(string.format("thread %d sent %d answered %d wrong %d 5xx %d\n",
      t:get("id"), t:get("sent"), t:get("answered"), t:get("wrong"), t:get("errors5xx")))
  end
  local e = summary.errors
  io.write(string.format("wrk requests %d duration_us %d connect %d read %d write %d status %d timeout %d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout))
end
