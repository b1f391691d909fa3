-- wrk script for the memory phase of bench/request_path_bench.py: each connection cycles
-- through the request path's kinds of request, all with the login token from WRK_TOKEN:
-- HEAD /user/token, GET /me, OPTIONS /me and GET of the cached preview (WRK_PREVIEW_PATH).
local auth = { ["Authorization"] = "token=" .. (os.getenv("WRK_TOKEN") or "") }
local preview = os.getenv("WRK_PREVIEW_PATH") or "/"
local requests = {}
local n = 0

function init(args)
  requests = {
    wrk.format("HEAD", "/user/token", auth),
    wrk.format("GET", "/me", auth),
    wrk.format("OPTIONS", "/me", {}),
    wrk.format("GET", preview, auth),
  }
end

function request()
  n = n % #requests + 1
  return requests[n]
end
