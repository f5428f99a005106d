# Sourced by the benchmarks: wall-clock timing of whole commands, medians
# and ratios.
#   time_run ARRAY COMMAND...          appends the command's milliseconds
#   time_interleaved ROUNDS A B RUN_A RUN_B
#                                      ROUNDS rounds of RUN_A into array A and
#                                      RUN_B into array B, taking turns at
#                                      going first
#   printf '%s\n' "${A[@]}" | median;  ratio X Y;  millis T0 T1;  now
now() { date +%s%N; }
millis() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
time_run() {
  local -n into=$1
  shift
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1
  t1=$(now)
  into+=("$(millis "$t0" "$t1")")
}
# Whichever command goes first in a round runs about 2 ms slower on a
# virtual machine; a fixed order would charge that to one of them only.
time_interleaved() {
  local rounds=$1 a=$2 b=$3 run_a=$4 run_b=$5 round
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      time_run "$a" "$run_a"
      time_run "$b" "$run_b"
    else
      time_run "$b" "$run_b"
      time_run "$a" "$run_a"
    fi
  done
}
