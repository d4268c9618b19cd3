# Sourced by the scripts: their usage, which is the comment at the top of each script, and the refusal of an
# argument they do not take.

# show_usage SCRIPT: prints the script's leading comment, without the comment marks.
show_usage() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$1"
}

# refuse SCRIPT MESSAGE: says what is wrong on standard error and exits with 2.
refuse() {
  echo "$(basename "$1"): $2 (scripts/$(basename "$1") --help shows the usage)" >&2
  exit 2
}

# check_option SCRIPT ARGUMENT: -h and --help print the usage and exit with 0; any other argument that starts with
# '-' is an unknown option and refused. Returns when the argument is no option.
check_option() {
  case "$2" in
    -h | --help) show_usage "$1"; exit 0 ;;
    -*) refuse "$1" "unknown option '$2'" ;;
  esac
}

# check_arguments SCRIPT MOST WHAT ARGUMENTS...: for a script that takes at most MOST arguments, none of them an
# option: -h/--help and options as above, and more arguments are refused, saying WHAT the script takes.
check_arguments() {
  local script=$1 most=$2 what=$3
  shift 3
  local argument
  for argument in "$@"; do check_option "$script" "$argument"; done
  [ $# -le "$most" ] || refuse "$script" "$what, not: $*"
}
