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
--    once); beyond either, 429 with Retry-After before any password is
--    checked. Guessers on many addresses slow down first logins; they
--    cannot stall an operator whose connection is open. nginx's LAN form
--    holds logins to the same bounds (nginx-ptz-lan.conf).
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
--
-- lighttpd keeps this script's state between requests in package.loaded
-- (its globals are new for every request); a change to the file starts
-- the state anew.

local RATE = 5          -- first logins a second per address, once BURST are spent
local BURST = 20        -- first logins from one address at once
local TOTAL_RATE = 5    -- first logins a second from all addresses, once TOTAL_BURST are spent
local TOTAL_BURST = 20  -- first logins from all addresses at once
local ADDRESSES = 4096  -- addresses remembered at once; when full, new ones are refused
-- mod_auth decodes at most 1023 bytes and answers a longer login at once,
-- unchecked; 1360 base64 characters decode to at most 1020.
local MAX_ENCODED = 1360
local REALM = "camera"  -- as auth.require says
local USERS_FILE = os.getenv("PTZ_USERS_FILE")
local NO_PASSWORD = "\1"

local state = package.loaded["ptz-login"]
if not state then
  state = { buckets = {}, count = 0, swept = 0, total = { tokens = TOTAL_BURST, at = 0 } }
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
local function sweep(t)
  if t - state.swept < 1 then return end
  state.swept = t
  for address, bucket in pairs(state.buckets) do
    if bucket.tokens + (t - bucket.at) * RATE >= BURST then
      state.buckets[address] = nil
      state.count = state.count - 1
    end
  end
end

-- Says once, until logins pass again, that a bound refuses them.
local function refusing(bucket, what)
  if not bucket.refusing then
    bucket.refusing = true
    print("ptz-login: " .. what .. ": refused with 429")
  end
  return false
end

-- True when this address may have one more first login checked now.
local function take(address)
  local t = now()
  local bucket = state.buckets[address]
  if bucket then
    refill(bucket, t, RATE, BURST)
  else
    if state.count >= ADDRESSES then sweep(t) end
    if state.count >= ADDRESSES then return false end
    bucket = { tokens = BURST, at = t }
    state.buckets[address] = bucket
    state.count = state.count + 1
  end
  local total = state.total
  refill(total, t, TOTAL_RATE, TOTAL_BURST)
  if bucket.tokens < 1 then
    return refusing(bucket, "logins from " .. address .. " over " .. RATE .. " a second")
  end
  if total.tokens < 1 then
    return refusing(total, "logins from all addresses over " .. TOTAL_RATE .. " a second")
  end
  bucket.refusing, total.refusing = nil, nil
  bucket.tokens = bucket.tokens - 1
  total.tokens = total.tokens - 1
  return true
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
if lighty.r.req_item.http_status ~= 0 then
  if not lighty.r.req_env["REMOTE_USER"] and lighty.r.req_item.keep_alive > 0 then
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

if lighty.r.req_item.req_count == 1 and not take(lighty.r.req_attr["request.remote-addr"]) then
  lighty.r.resp_header["Retry-After"] = "1"
  return refuse(429, "too many logins\n")
end

local known, first = users()
if first and not known[name] then
  print("ptz-login: no user " .. name:sub(1, 64):gsub("[^%w._-]", "?") .. " (IP: " ..
        lighty.r.req_attr["request.remote-addr"] .. "): checked as a wrong password of " .. first)
  lighty.r.req_header["Authorization"] = "Basic " .. lighty.c.b64enc(first .. ":" .. NO_PASSWORD)
end
return 0
