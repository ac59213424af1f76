# shellcheck shell=bash
# Sourced by scripts/test.sh: what the run will cost on this machine, said
# before it starts. The figures are a fresh root's, kept in docs/testing.md
# between its test-cost markers (scripts/measure-cost.py writes them); of
# them only what this machine still lacks is counted: apt's own size of the
# packages still missing, and each part's download unless its folder holds
# .cartpick-downloads, which the part's script leaves once it has them all.
# Runs before anything is installed: bash, awk and apt only.

cost_document=docs/testing.md

# The rows of one release ("Debian 12"), the cells after its name split by
# "|": what, folder, download, disk, time, figures.
cost_rows() {
  awk -F'|' -v release="$1" '
    /^<!-- bench:test-cost -->/ { inside = 1; next }
    /^<!-- \/bench:test-cost -->/ { inside = 0 }
    inside && NF >= 8 {
      for (i = 2; i <= 8; i++) { gsub(/^ +| +$/, "", $i) }
      if ($2 == release) print $3 "|" $4 "|" $5 "|" $6 "|" $7 "|" $8
    }' "$cost_document"
}

# "471 MB" or "1.2 GB": megabytes, 0 for an empty cell.
megabytes() {
  awk -v size="$1" 'BEGIN { n = size + 0; if (size ~ /GB/) n *= 1000; printf "%d\n", n }'
}

size_of() {
  awk -v mb="$1" 'BEGIN { if (mb >= 1000) printf "%.1f GB\n", mb / 1000; else printf "%d MB\n", mb }'
}

# What apt would fetch and install for the packages still missing, in
# megabytes: "DOWNLOAD DISK", or nothing where its lists cannot say.
missing_packages_cost() {
  local missing uris names disk
  missing=$(scripts/deps.sh test --missing 2> /dev/null) || return 0
  if [ -z "$missing" ]; then
    echo "0 0"
    return 0
  fi
  # shellcheck disable=SC2086 # one package a word
  uris=$(apt-get --print-uris -qq -y --no-install-recommends install $missing 2> /dev/null) || return 0
  # shellcheck disable=SC2086
  names=$(apt-get -s -qq --no-install-recommends install $missing 2> /dev/null | awk '/^Inst / { print $2 }') || return 0
  disk=0
  if [ -n "$names" ]; then
    # shellcheck disable=SC2086
    disk=$(apt-cache show --no-all-versions $names 2> /dev/null |
      awk '/^Installed-Size:/ { kb += $2 } END { printf "%d", kb / 1000 }')
  fi
  awk -v disk="$disk" '{ bytes += $3 } END { printf "%d %d\n", bytes / 1e6, disk }' <<< "$uris"
}

# Says what the run costs here, in three lines under a header.
say_cost() {
  local release rows
  # shellcheck source=/dev/null
  release=$(. /etc/os-release && echo "Debian ${VERSION_ID%%.*}")
  rows=$(cost_rows "$release")
  if [ -z "$rows" ]; then
    echo "== what it costs: $cost_document has no figures for $release (scripts/measure-cost.py measures them)"
    return 0
  fi
  local what folder download disk time figures
  local total_time="" time_said="" parts=() fetch=0 builds=0 packages_said="" more=0 counted=0
  while IFS='|' read -r what folder download disk time figures; do
    # shellcheck disable=SC2016 # the backticks are the table's own
    case "$what" in
      '`bash scripts/test.sh`'*) total_time=$time time_said=$figures ;;
      *'packages (apt)') packages_said="$download|$disk" ;;
      'all the build folders'*) builds=$(megabytes "$disk") ;;
    esac
    case "$folder" in
      '`build-'*'/`') ;;
      *) continue ;;
    esac
    folder=${folder//\`/}
    # A part's folder takes its disk when it is made; the rest of the
    # builds' disk comes with build/.
    counted=$((counted + $(megabytes "$disk")))
    [ -d "$folder" ] || more=$((more + $(megabytes "$disk")))
    [ ! -e "$folder.cartpick-downloads" ] || continue
    [ "$(megabytes "$download")" -gt 0 ] || continue
    parts+=("${what%%:*} $download")
    fetch=$((fetch + $(megabytes "$download")))
  done <<< "$rows"

  local apt apt_fetch apt_disk
  apt=$(missing_packages_cost)
  if [ -n "$apt" ]; then
    read -r apt_fetch apt_disk <<< "$apt"
    [ "$apt_fetch" -eq 0 ] || parts=("packages $(size_of "$apt_fetch") (apt's figure)" "${parts[@]}")
  else
    # apt's lists cannot say yet (a fresh machine's are empty).
    apt_fetch=$(megabytes "${packages_said%%|*}")
    apt_disk=$(megabytes "${packages_said##*|}")
    parts=("packages about ${packages_said%%|*} (apt's lists cannot say yet)" "${parts[@]}")
  fi
  fetch=$((fetch + apt_fetch))
  [ -d build ] || [ "$builds" -le "$counted" ] || more=$((more + builds - counted))

  echo "== what it costs here ($release's figures from a fresh root, $time_said; $cost_document#what-it-costs)"
  echo "   time: about ${total_time:-(not measured)} on 2 cores from a fresh root; this machine has $(nproc)"
  if [ "$fetch" -eq 0 ]; then
    echo "   download: nothing to download"
  else
    local list="" part
    for part in "${parts[@]}"; do list+="${list:+; }$part"; done
    echo "   download: about $(size_of "$fetch") ($list)"
  fi
  if [ $((more + apt_disk)) -eq 0 ]; then
    echo "   disk: nothing more"
  else
    echo "   disk: about $(size_of $((more + apt_disk))) more (packages $(size_of "$apt_disk"), build folders $(size_of "$more"))"
  fi
}
