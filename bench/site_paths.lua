-- wrk script: requests the URL paths of a list (one a line) in random order, each thread with
-- its own fixed seed, so that every run asks for the same sequence.
--   wrk -s bench/site_paths.lua http://host:port/ -- paths.txt
local paths = {}
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("seed", 1000 + threads)
end

function init(args)
  for line in io.lines(args[1]) do
    if line ~= "" then paths[#paths + 1] = line end
  end
  math.randomseed(seed or 1000)
end

function request()
  return wrk.format("GET", paths[math.random(#paths)])
end
