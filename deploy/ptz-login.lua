-- Logins on lighttpd's LAN form. lighttpd-lan-common.conf runs this for
-- every request twice: before mod_auth checks the password
-- (magnet.attract-raw-url-to), and as the answer starts
-- (magnet.attract-response-start-to). lighttpd checks each password with
-- crypt(3) on its only worker, so what reaches mod_auth is what a guesser
-- can make it spend.
--
-- 1. A connection stays open only after an answer whose login passed:
--    every other answer closes it (a wrong password already does, after
--    lighttpd's delay). So a request that is not the first on its
--    connection comes from someone whose login passed a moment ago: it is
--    checked as every request is, and never held back.
-- 2. The first request of a connection that carries a login: at most RATE
--    a second from one client address (BURST at once), and at most
--    TOTAL_RATE a second from all addresses together (TOTAL_BURST at
--    once); and their checks take at most CHECK_SHARE of the worker's
--    time, at most CHECK_STALL_S of it in a row, measured here check by
--    check, so the bound holds however long one check takes on this CPU
--    at this moment. Beyond any of these, 429 with Retry-After before any
--    password is checked. Guessers on many addresses slow down first
--    logins; they cannot stall an operator whose connection is open.
--    nginx's LAN form holds logins to the same counts (nginx-ptz-lan.conf).
-- 3. Only "Basic", one space, and base64 of at most MAX_ENCODED characters
--    that decodes to name:password reach mod_auth; anything else (another
--    scheme, a second Authorization header, which lighttpd joins to the
--    first with a comma, trailing text, a login too long for mod_auth) is
--    answered 401 here with no check, whatever the name.
-- 4. A login naming a user who is not in the users file is checked against
--    a real user's hash, with a password no hash made by ptz-user can match
--    (it holds a control character, which ptz-user refuses): an unknown
--    name costs the same work and gets the same answer, after the same
--    delay, as a wrong password, so timing does not tell which names exist.
-- 5. The ONVIF service's paths (exactly those lighttpd-lan-common.conf
--    leaves to the service's own login): the service checks HTTP Digest or
--    a UsernameToken itself, a check too cheap to slow a guesser, so its
--    failed logins (answered 400, or 401 to a request with an
--    Authorization header) are what is bounded: at most RATE a second
--    from one address (BURST at once) and TOTAL_RATE from all
--    (TOTAL_BURST), in buckets of their own, so that a guesser there does
--    not slow down the page's logins. The first request of a connection
--    there takes its share while it is answered and gets it back unless
--    its login failed (so requests at once cannot pass the bound before
--    their answers are counted, and a recorder whose logins pass takes
--    nothing); beyond the bound it is answered 429 unread. Every answer
--    there but a success closes its connection, so each guess needs a
--    first request. The Authorization header goes to the service as it
--    came.
--
-- lighttpd keeps this script's state between requests in package.loaded
-- (its globals are new for every request); a change to the file starts
-- the state anew.

local RATE = 5          -- first logins a second per address, once BURST are spent
local BURST = 20        -- first logins from one address at once
local TOTAL_RATE = 5    -- first logins a second from all addresses, once TOTAL_BURST are spent
local TOTAL_BURST = 20  -- first logins from all addresses at once
local CHECK_SHARE = 1 / 3  -- of the worker's time, for first logins' checks over time
local CHECK_STALL_S = 1   -- seconds of checks in a row at most (and the one that starts at its end)
local ADDRESSES = 4096  -- addresses remembered at once; when full, new ones are refused
-- mod_auth decodes at most 1023 bytes and answers a longer login at once,
-- unchecked; 1360 base64 characters decode to at most 1020.
local MAX_ENCODED = 1360
local REALM = "camera"  -- as auth.require says
local USERS_FILE = os.getenv("PTZ_USERS_FILE")
local NO_PASSWORD = "\1"

local state = package.loaded["ptz-login"]
if not state then
  state = { buckets = {}, count = 0, swept = 0, total = { tokens = TOTAL_BURST, at = 0 },
            -- seconds of checks the share holds; the check under way (its
            -- connection and start); how long the last one took
            work = { tokens = CHECK_STALL_S, at = 0 }, checking = nil, check_s = 0,
            -- the ONVIF service's failed logins
            onvif = { buckets = {}, count = 0, swept = 0, total = { tokens = TOTAL_BURST, at = 0 } } }
  package.loaded["ptz-login"] = state
end

local function now()
  local seconds, nanoseconds = lighty.c.hrtime()
  return seconds + nanoseconds / 1e9
end

local function refill(bucket, t, rate, burst)
  -- A clock set back gives nothing back.
  bucket.tokens = math.min(burst, bucket.tokens + math.max(0, t - bucket.at) * rate)
  bucket.at = t
end

-- Forgets the addresses whose share has filled up again: they are as good
-- as new. At most once a second, so a full table costs little.
local function sweep(pool, t)
  if t - pool.swept < 1 then return end
  pool.swept = t
  for address, bucket in pairs(pool.buckets) do
    if bucket.tokens + (t - bucket.at) * RATE >= BURST then
      pool.buckets[address] = nil
      pool.count = pool.count - 1
    end
  end
end

-- This address's bucket in `pool`, refilled to time t; nil when the table
-- is full.
local function bucket_of(pool, address, t)
  local bucket = pool.buckets[address]
  if bucket then
    refill(bucket, t, RATE, BURST)
    return bucket
  end
  if pool.count >= ADDRESSES then sweep(pool, t) end
  if pool.count >= ADDRESSES then return nil end
  bucket = { tokens = BURST, at = t }
  pool.buckets[address] = bucket
  pool.count = pool.count + 1
  return bucket
end

-- Says once, until logins pass again, that a bound refuses them.
local function refusing(bucket, what)
  if not bucket.refusing then
    bucket.refusing = true
    print("ptz-login: " .. what .. ": refused with 429")
  end
  return false
end

-- True when this address may have one more first login checked now, on
-- this connection.
local function take(address, connection)
  local t = now()
  local bucket = bucket_of(state, address, t)
  if not bucket then return false end
  local total, work = state.total, state.work
  refill(total, t, TOTAL_RATE, TOTAL_BURST)
  refill(work, t, CHECK_SHARE, CHECK_STALL_S)
  if bucket.tokens < 1 then
    return refusing(bucket, "logins from " .. address .. " over " .. RATE .. " a second")
  end
  if total.tokens < 1 then
    return refusing(total, "logins from all addresses over " .. TOTAL_RATE .. " a second")
  end
  if work.tokens < 0 then
    return refusing(work, string.format("logins' checks over a share of %.2f of the worker's time (one took %.3f s)",
                                        CHECK_SHARE, state.check_s))
  end
  bucket.refusing, total.refusing, work.refusing = nil, nil, nil
  bucket.tokens = bucket.tokens - 1
  total.tokens = total.tokens - 1
  state.checking = { connection = connection, at = t }
  return true
end

-- As the answer to a first login starts: what its check cost the worker.
-- mod_auth checks a password on the spot, so a refused login's answer
-- starts right after its check, before any other request runs: the time
-- since it was let through is the check's. A login that passed is charged
-- that time too, but no more than the last refused one took (its answer
-- may have waited for the handler); any other answer ran no check.
local function charge(connection, failed, passed)
  local checking = state.checking
  if not checking or checking.connection ~= connection then return end
  state.checking = nil
  local took = now() - checking.at
  -- A clock set back or far forward is no check's time.
  if took < 0 or took >= 60 then took = state.check_s end
  if failed then
    state.check_s = took
  elseif passed then
    if state.check_s > 0 then took = math.min(took, state.check_s) end
  else
    took = 0
  end
  state.work.tokens = state.work.tokens - took
end

-- The ONVIF service's paths: true when this address may have its first
-- request there served now, which takes a failed login's share until its
-- answer shows it did not fail (onvif_answered).
local function onvif_may(address)
  local pool, t = state.onvif, now()
  local bucket = bucket_of(pool, address, t)
  if not bucket then return false end
  refill(pool.total, t, TOTAL_RATE, TOTAL_BURST)
  if bucket.tokens < 1 then
    return refusing(bucket, "ONVIF logins failed from " .. address .. " over " .. RATE .. " a second")
  end
  if pool.total.tokens < 1 then
    return refusing(pool.total, "ONVIF logins failed from all addresses over " .. TOTAL_RATE .. " a second")
  end
  bucket.refusing, pool.total.refusing = nil, nil
  bucket.tokens = bucket.tokens - 1
  pool.total.tokens = pool.total.tokens - 1
  return true
end

-- As an answer there starts. A first request's share (taken by onvif_may)
-- is given back unless its login failed; a later request on a connection
-- (whose login passed before) has its share taken only when it failed.
local function onvif_answered(address, first, failed)
  local pool, t = state.onvif, now()
  local bucket = bucket_of(pool, address, t)
  refill(pool.total, t, TOTAL_RATE, TOTAL_BURST)
  if first and not failed then
    if bucket then bucket.tokens = math.min(BURST, bucket.tokens + 1) end
    pool.total.tokens = math.min(TOTAL_BURST, pool.total.tokens + 1)
  elseif not first and failed then
    if bucket then bucket.tokens = bucket.tokens - 1 end
    pool.total.tokens = pool.total.tokens - 1
  end
end

-- The users file's names, and the first of them.
local function users()
  local known, first = {}, nil
  local file = USERS_FILE and io.open(USERS_FILE, "r")
  if not file then return known, nil end
  for line in file:lines() do
    local name = line:match("^([^:#][^:]*):")
    if name then
      known[name] = true
      first = first or name
    end
  end
  file:close()
  return known, first
end

-- An answer with no check (which closes the connection as it starts).
local function refuse(status, text)
  lighty.r.resp_header["Content-Type"] = "text/plain"
  lighty.r.resp_body:set({ text })
  return status
end

-- As the answer starts: close the connection unless this request's login
-- passed (mod_auth then names its user). A wrong password's answer is
-- already closing, after its delay: left as it is.
local address = lighty.r.req_attr["request.remote-addr"]
local connection = address .. " " .. lighty.r.req_attr["request.remote-port"]
-- The path as lighttpd's conditions see it (decoded, dot segments gone).
local path = lighty.r.req_attr["uri.path"]
local onvif = path == "/onvif/device_service" or path == "/onvif/media_service" or path == "/onvif/ptz_service"
if onvif then
  local status = lighty.r.req_item.http_status
  if status == 0 then
    if lighty.r.req_item.req_count == 1 and not onvif_may(address) then
      lighty.r.resp_header["Retry-After"] = "1"
      return refuse(429, "too many failed logins\n")
    end
    return 0
  end
  -- A 401 to a request with no login is the challenge, not a failure; a
  -- 429 is this script's refusal, which took nothing.
  if status ~= 429 then
    onvif_answered(address, lighty.r.req_item.req_count == 1,
                   status == 400 or (status == 401 and lighty.r.req_header["Authorization"] ~= nil))
  end
  if status ~= 200 and lighty.r.req_item.keep_alive > 0 then
    lighty.r.req_item.keep_alive = 0
  end
  return 0
end
if lighty.r.req_item.http_status ~= 0 then
  local passed = lighty.r.req_env["REMOTE_USER"] ~= nil
  -- mod_auth marks a refused password's connection to close (-1), which
  -- also delays its answer.
  charge(connection, lighty.r.req_item.http_status == 401 and lighty.r.req_item.keep_alive < 0, passed)
  if not passed and lighty.r.req_item.keep_alive > 0 then
    lighty.r.req_item.keep_alive = 0
  end
  return 0
end

local authorization = lighty.r.req_header["Authorization"]
if not authorization then return 0 end

local encoded = authorization:match("^[Bb][Aa][Ss][Ii][Cc] ([%w+/]+=?=?)$")
local credentials = encoded and #encoded <= MAX_ENCODED and lighty.c.b64dec(encoded)
local name = credentials and credentials:match("^([^:]*):")
if not name then
  lighty.r.resp_header["WWW-Authenticate"] = 'Basic realm="' .. REALM .. '", charset="UTF-8"'
  return refuse(401, "login not understood\n")
end

if lighty.r.req_item.req_count == 1 and not take(address, connection) then
  lighty.r.resp_header["Retry-After"] = "1"
  return refuse(429, "too many logins\n")
end

local known, first = users()
if first and not known[name] then
  print("ptz-login: no user " .. name:sub(1, 64):gsub("[^%w._-]", "?") .. " (IP: " ..
        address .. "): checked as a wrong password of " .. first)
  lighty.r.req_header["Authorization"] = "Basic " .. lighty.c.b64enc(first .. ":" .. NO_PASSWORD)
end
return 0
