# measure.py CMD...: runs CMD, prints "wall user sys" (seconds) of it and its children.
import resource, subprocess, sys, time
start = time.monotonic()
rc = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %.3f %.3f %d" % (wall, usage.ru_utime, usage.ru_stime, rc))
