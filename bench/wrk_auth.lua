-- wrk script for bench/libre_bench.py: GET with the Authorization header of WRK_AUTH;
-- WRK_DELAY_MS paces each connection (wrk's delay()).
wrk.method = "GET"
wrk.headers["Authorization"] = os.getenv("WRK_AUTH") or ""
local pause = tonumber(os.getenv("WRK_DELAY_MS") or "0")

function delay()
  return pause
end
