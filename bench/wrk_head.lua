-- wrk script for bench/http_bench.sh: HEAD requests carrying a login token.
-- The token comes from the environment variable WRK_TOKEN (empty: no Authorization header).
-- No response() callback on purpose: it would make wrk slower per reply; wrk already prints
-- "Non-2xx or 3xx responses" when a reply is not a success, and the script checks for it.
wrk.method = "HEAD"
local token = os.getenv("WRK_TOKEN")
if token ~= nil and token ~= "" then
  wrk.headers["Authorization"] = "token=" .. token
end
