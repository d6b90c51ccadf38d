-- Logins on lighttpd's LAN form. lighttpd-lan-common.conf runs this for
-- every request (mod_magnet, magnet.attract-raw-url-to) before mod_auth
-- checks the password; lighttpd checks each one with crypt(3) on its only
-- worker, so what reaches mod_auth is what a guesser can make it spend.
--
-- 1. Requests that carry a login (an Authorization header, right or wrong):
--    at most RATE a second from one client address, BURST at once; beyond
--    that 429 with Retry-After, before any password is checked. nginx's LAN
--    form holds logins to the same rate (limit_req, nginx-ptz-lan.conf).
-- 2. A login naming a user who is not in the users file is checked against
--    a real user's hash, with a password no hash made by ptz-user can match
--    (it holds a control character, which ptz-user refuses): an unknown
--    name costs the same work and gets the same answer, after the same
--    delay, as a wrong password, so timing does not tell which names exist.
--
-- lighttpd keeps this script's state between requests in package.loaded
-- (its globals are new for every request); a change to the file starts
-- the state anew.

local RATE = 5          -- logins a second per address, once BURST are spent
local BURST = 20        -- logins from one address at once
local ADDRESSES = 4096  -- addresses remembered at once; when full, new ones are refused
local USERS_FILE = os.getenv("PTZ_USERS_FILE")
local NO_PASSWORD = "\1"

local state = package.loaded["ptz-login"]
if not state then
  state = { buckets = {}, count = 0, swept = 0 }
  package.loaded["ptz-login"] = state
end

local function now()
  local seconds, nanoseconds = lighty.c.hrtime()
  return seconds + nanoseconds / 1e9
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

-- True when this address may have one more login checked now.
local function take(address)
  local t = now()
  local bucket = state.buckets[address]
  if bucket then
    -- A clock set back gives nothing back.
    bucket.tokens = math.min(BURST, bucket.tokens + math.max(0, t - bucket.at) * RATE)
    bucket.at = t
  else
    if state.count >= ADDRESSES then sweep(t) end
    if state.count >= ADDRESSES then return false end
    bucket = { tokens = BURST, at = t }
    state.buckets[address] = bucket
    state.count = state.count + 1
  end
  if bucket.tokens < 1 then
    if not bucket.refusing then
      bucket.refusing = true
      print("ptz-login: logins from " .. address .. " over " .. RATE .. " a second: refused with 429")
    end
    return false
  end
  bucket.refusing = nil
  bucket.tokens = bucket.tokens - 1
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

local authorization = lighty.r.req_header["Authorization"]
if not authorization then return 0 end

local address = lighty.r.req_attr["request.remote-addr"]
if not take(address) then
  lighty.r.resp_header["Retry-After"] = "1"
  lighty.r.resp_header["Content-Type"] = "text/plain"
  lighty.r.resp_body:set({ "too many logins\n" })
  return 429
end

local encoded = authorization:match("^[Bb][Aa][Ss][Ii][Cc]%s+(%S+)%s*$")
local credentials = encoded and lighty.c.b64dec(encoded)
local name = credentials and credentials:match("^([^:]*):")
if name then
  local known, first = users()
  if first and not known[name] then
    print("ptz-login: no user " .. name:sub(1, 64):gsub("[^%w._-]", "?") .. " (IP: " .. address ..
          "): checked as a wrong password of " .. first)
    lighty.r.req_header["Authorization"] = "Basic " .. lighty.c.b64enc(first .. ":" .. NO_PASSWORD)
  end
end
return 0
