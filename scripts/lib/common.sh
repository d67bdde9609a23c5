# Sourced by the scripts that build: the compiler cache's place and size,
# the number of jobs, and the phase timings scripts/test sums up.

# The compiler cache stays outside the clone, in the user's cache folder
# (ccache's own default, ~/.cache/ccache) unless its configuration names
# another, so every clone of the project shares it. Unless its
# configuration bounds it, it keeps 4 GB: what one version of the tree
# leaves there for the default, sanitizer and fuzz builds together is well
# under 1 GB (compressed), so several versions stay warm.
if command -v ccache >/dev/null 2>&1; then
  if ccache -p 2>/dev/null | grep -q '^(default) max_size '; then
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-${ZV_CCACHE_SIZE:-4G}}
  fi
fi

# Parallel jobs: every core unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
zv_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# zv_phase <name> <command...>: runs the command and, when scripts/test
# collects them (ZV_PHASES names a file), records its wall and CPU seconds.
zv_phase() {
  local name=$1; shift
  local tf status=0
  tf=$(mktemp)
  /usr/bin/time -q -o "$tf" -f '%e %U %S' "$@" || status=$?
  if [ -n "${ZV_PHASES:-}" ]; then
    # The last line: a killed command makes time write a note before it.
    echo "$name $(tail -1 "$tf")" >> "$ZV_PHASES"
  fi
  rm -f "$tf"
  return $status
}

# zv_cache_report <build folder>: the compiler cache's hits in the build
# that just ran there, from the log the build's compiler launcher writes.
zv_cache_report() {
  local log=$1/ccache-stats.log
  [ -f "$log" ] || return 0
  awk -v dir="$1" '
    /^# /{n++}
    /^(direct|preprocessed)_cache_hit$/{h++}
    /^cache_miss$/{m++}
    END{ if (n) printf "ccache: %s: %d of %d compilations hit the cache (%.1f %%), %d missed, %d not cacheable\n",
                        dir, h, n, 100*h/n, m, n-h-m
         else printf "ccache: %s: nothing compiled\n", dir }' "$log"
  if [ -n "${ZV_PHASES:-}" ]; then
    awk '/^# /{n++} /^(direct|preprocessed)_cache_hit$/{h++} END{print "cache", h+0, n+0}' "$log" >> "$ZV_PHASES"
  fi
}
