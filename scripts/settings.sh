# Sourced by run.sh: reads Name=Value words and a settings file as Pellicot.exe reads
# them. Of the lines that carry a name, the first counts even when its value is empty,
# and an empty value changes nothing.

# Characters of codes 1 to 32; the program trims 0 to 32, and a NUL is read as code 1.
PELLICOT_BLANKS=$(printf "$(printf '\\%03o' $(seq 1 32))")

# pellicot_first_value KEY LINE...: prints the trimmed value of the first line whose
# name (everything before its first "=") is KEY in any case; fails when no line is.
pellicot_first_value() {
  local LC_ALL=C key=${1,,} line name v
  shift
  for line in "$@"; do
    [[ $line == *=* ]] || continue
    name=${line%%=*}
    [ "${name,,}" = "$key" ] || continue
    v=${line#*=}
    v=${v#"${v%%[!$PELLICOT_BLANKS]*}"}
    v=${v%"${v##*[!$PELLICOT_BLANKS]}"}
    printf '%s\n' "$v"
    return 0
  done
  return 1
}

# pellicot_file_lines FILE: fills the array file_lines with the lines of a settings file
# (ended by CR LF, LF or CR); empty when the file is absent or cannot be read, since the
# program then reads none of it.
pellicot_file_lines() {
  local LC_ALL=C line
  file_lines=()
  [ -f "$1" ] && [ -r "$1" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do file_lines+=("$line"); done < <(tr '\r\000' '\n\001' <"$1")
}

# pellicot_number TEXT: prints TEXT as a signed 32-bit decimal number (an optional sign,
# then digits and nothing else); fails when it is no such number.
pellicot_number() {
  local LC_ALL=C digits
  [[ $1 =~ ^([+-]?)([0123456789]+)$ ]] || return 1
  digits=${BASH_REMATCH[2]}
  digits=${digits#"${digits%%[!0]*}"}
  [ -n "$digits" ] || digits=0
  [ "${#digits}" -le 10 ] || return 1
  if [ "${BASH_REMATCH[1]}" = - ]; then
    [ "$digits" -le 2147483648 ] || return 1
    echo $((-digits))
  else
    [ "$digits" -le 2147483647 ] || return 1
    echo "$digits"
  fi
}

# pellicot_read_port FILE WORD...: the port as the program ends up with it: the words,
# then the file (when it can be read), then the words again. Sets port (the number),
# port_given (1 when a Port value was read, so the port is tried alone) and port_nonumber
# (the values that were no number, each once, and left the port as it was).
pellicot_read_port() {
  local file=$1 v n from seen
  shift
  port=80 port_given="" port_nonumber=()
  pellicot_file_lines "$file"
  local -a word_lines=("$@")
  for from in words file words; do
    if [ "$from" = words ]; then v=$(pellicot_first_value Port "${word_lines[@]}") || continue
    else v=$(pellicot_first_value Port "${file_lines[@]}") || continue; fi
    [ -n "$v" ] || continue
    port_given=1
    if n=$(pellicot_number "$v"); then
      port=$n
    else
      for seen in "${port_nonumber[@]}"; do [ "$seen" != "$v" ] || continue 2; done
      port_nonumber+=("$v")
    fi
  done
}
