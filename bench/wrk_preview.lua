-- wrk script for bench/backup_bench.py: GET of a preview that already exists on disk.
-- Token from WRK_TOKEN; WRK_DELAY_MS paces each connection (wrk's delay()). wrk prints
-- "Non-2xx or 3xx responses" when a reply is not a success, and the script checks for it.
wrk.method = "GET"
wrk.headers["Authorization"] = "token=" .. (os.getenv("WRK_TOKEN") or "")
local pause = tonumber(os.getenv("WRK_DELAY_MS") or "0")

function delay()
  return pause
end
