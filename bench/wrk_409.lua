-- wrk script for bench/backup_bench.py: POST /asset/{sha1} of a hash the user already has, so
-- every reply is the 409 with the stored asset (answered before the body is read; the body
-- is one byte). Token from WRK_TOKEN; WRK_DELAY_MS paces each connection (wrk's delay()).
-- wrk counts every 409 under "Non-2xx or 3xx responses"; the script checks that count equals
-- the request count (the first reply is checked to be a 409 before wrk starts).
wrk.method = "POST"
wrk.body = "x"
wrk.headers["Authorization"] = "token=" .. (os.getenv("WRK_TOKEN") or "")
local pause = tonumber(os.getenv("WRK_DELAY_MS") or "0")

function delay()
  return pause
end
