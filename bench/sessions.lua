-- wrk script: each request carries the next of the session tokens given after "--", in turn, so
-- that the load spreads over many sessions (one administrator has at most eight directory pages
-- under way, in all of their sessions; further ones wait for a place).
local tokens = {}
local next_token = 0

function init(args)
  for i = 1, #args do tokens[#tokens + 1] = args[i] end
end

function request()
  next_token = next_token % #tokens + 1
  return wrk.format(nil, nil, { ["Cookie"] = "session=" .. tokens[next_token] })
end
