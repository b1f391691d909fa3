-- wrk script for bench/request_path_bench.py: one request, the same for dirod and nginx.
-- WRK_METHOD (GET, HEAD, OPTIONS, ...), WRK_TOKEN (empty: no Authorization header),
-- WRK_DELAY_MS (> 0: every connection pauses that long between requests, wrk's delay() hook;
-- 0 leaves delay() undefined, so an unpaced run pays no timer per request).
-- No response() callback: it would slow wrk down per reply; wrk prints "Non-2xx or 3xx
-- responses" when a reply is not a success, and the driver checks for it.
wrk.method = os.getenv("WRK_METHOD") or "GET"
local token = os.getenv("WRK_TOKEN")
if token ~= nil and token ~= "" then
  wrk.headers["Authorization"] = "token=" .. token
end
local pause = tonumber(os.getenv("WRK_DELAY_MS") or "0")
if pause > 0 then
  function delay()
    return pause
  end
end
