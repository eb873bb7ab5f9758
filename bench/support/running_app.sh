# Shared by the benchmarks that run the real program on a generated vault. The caller sets `pid`
# (the program), `index` (its index file) and `work` (whose `err` file takes the program's standard
# error).

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

indexed_notes() { sqlite3 "file:$index?mode=ro" "SELECT count(*) FROM files" 2> /dev/null || echo 0; }

# Waits until the program has used almost no processor time for 5 s in a row and (then, so that
# no reader of ours is open on the index while a run writes it) the index holds `want` notes.
# Prints the seconds it waited; ends the script when the program ends or 30 minutes pass.
wait_until_quiet() {
  local want=$1 started=$SECONDS last quiet=0 now
  last=$(cpu_ticks)
  while ((SECONDS - started < 1800)); do
    sleep 1
    kill -0 "$pid" 2> /dev/null || { echo "the program ended:" >&2; cat "$work/err" >&2; exit 1; }
    now=$(cpu_ticks)
    if ((now - last <= 2)); then quiet=$((quiet + 1)); else quiet=0; fi
    last=$now
    if ((quiet >= 5)) && [[ "$(indexed_notes)" == "$want" ]]; then
      echo $((SECONDS - started))
      return
    fi
  done
  echo "the index did not reach $want notes within 30 minutes (it holds $(indexed_notes))" >&2
  exit 1
}
