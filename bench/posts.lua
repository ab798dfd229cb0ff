-- wrk script: every request is the same form post. Arguments after "--": the path, the
-- url-encoded body and, optionally, a session token for the cookie.
local req

function init(args)
  local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
  if args[3] and args[3] ~= "" then headers["Cookie"] = "session=" .. args[3] end
  req = wrk.format("POST", args[1], headers, args[2])
end

function request()
  return req
end
