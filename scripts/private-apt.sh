# shellcheck shell=bash
# Sourced by scripts that fetch Debian packages without touching this
# machine's apt: private_apt writes a configuration of apt's own into a
# folder (one architecture as its only one, its own package lists, an empty
# package status, its own cache and log, no dpkg to run) with this machine's
# sources, signing keys, credentials and Acquire settings, and exports
# APT_CONFIG naming it. Nothing in /etc/apt, /var/lib/apt or /var/lib/dpkg
# changes, and this machine's apt never learns of the architecture.

# private_apt FOLDER ARCH ARCHIVES [deb-src]
#   FOLDER    the configuration, lists, status, cache and log (made if new)
#   ARCH      the only architecture this apt knows (armel, or this machine's)
#   ARCHIVES  where downloaded packages go (made if new)
#   deb-src   each of this machine's sources comes with a deb-src twin, for
#             apt-get source
# Asks the apt configuration in force when it is called, so it runs before
# APT_CONFIG points at another private one.
private_apt() {
  local apt="$1" arch="$2" archives="$3" twins="${4:-}"
  case "$apt$archives" in
    *'"'* | *\\*) echo "$apt, $archives: a folder name with \" or \\ cannot go into apt's configuration" >&2; return 1 ;;
  esac
  case "$twins" in
    '' | deb-src) ;;
    *) echo "private_apt: the fourth argument is deb-src or nothing, not $twins" >&2; return 1 ;;
  esac

  # Where this machine's apt finds its sources, the keys that sign the
  # archives and its credentials. A release's apt may leave some unset
  # (Debian 13's defines no Dir::Etc::trusted); those stay unset here too.
  local system_list='' system_list_parts='' system_trusted='' system_trusted_parts='' \
    system_netrc='' system_netrc_parts=''
  eval "$(apt-config shell \
    system_list Dir::Etc::sourcelist/f system_list_parts Dir::Etc::sourceparts/d \
    system_trusted Dir::Etc::trusted/f system_trusted_parts Dir::Etc::trustedparts/d \
    system_netrc Dir::Etc::netrc/f system_netrc_parts Dir::Etc::netrcparts/d)"

  mkdir -p "$apt/etc/sources.list.d" "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" \
    "$apt/state/lists/partial" "$apt/cache" "$apt/log" "$archives/partial"
  # No package counts as installed: apt resolves as on an empty machine.
  : > "$apt/state/status"

  # The sources are this machine's, copied afresh on each call; a stanza
  # that names only other architectures gives no lists and is skipped.
  rm -f "$apt/etc/sources.list" "$apt/etc/sources.list.d/"*
  local file
  if [ -z "$twins" ]; then
    [ ! -f "$system_list" ] || cp "$system_list" "$apt/etc/sources.list"
    for file in "$system_list_parts"*.list "$system_list_parts"*.sources; do
      [ ! -f "$file" ] || cp "$file" "$apt/etc/sources.list.d/"
    done
  else
    # One-line sources: each deb line, then its deb-src twin (the machine's
    # own deb-src lines would come twice and are left out). deb822 sources:
    # both types in each stanza.
    local twin='s/^[[:space:]]*deb[[:space:]]/&/p; s/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p'
    [ ! -f "$system_list" ] || sed -n "$twin" "$system_list" > "$apt/etc/sources.list"
    for file in "$system_list_parts"*.list; do
      [ ! -f "$file" ] || sed -n "$twin" "$file" > "$apt/etc/sources.list.d/$(basename "$file")"
    done
    for file in "$system_list_parts"*.sources; do
      [ ! -f "$file" ] || sed 's/^Types:.*/Types: deb deb-src/' "$file" > "$apt/etc/sources.list.d/$(basename "$file")"
    done
  fi

  # apt reads APT_CONFIG, then Dir::Etc's apt.conf.d (here an empty folder),
  # then its apt.conf. That one carries this machine's Acquire settings,
  # wherever they were made (a proxy, a mirror's date checks, languages),
  # and this apt's own; nothing else of this machine's configuration (hooks
  # that run after an update or around dpkg, pins, defaults) comes along.
  cat > "$apt/apt.conf" <<CONF
// A private apt's; its settings are in etc/apt.conf.
Dir::Etc "$apt/etc/";
CONF
  {
    echo '#clear Acquire;'
    # Retries unless this machine says otherwise.
    echo 'Acquire::Retries "5";'
    apt-config dump Acquire
    cat <<CONF
APT::Architecture "$arch";
#clear APT::Architectures;
APT::Architectures:: "$arch";
APT::Install-Recommends "false";
Dir::State "$apt/state/";
Dir::State::lists "lists/";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache/";
Dir::Cache::archives "$archives/";
Dir::Log "$apt/log/";
// Nothing is installed: this apt has no dpkg to run.
Dir::Bin::dpkg "/bin/false";
// As root, apt would hand downloads to its _apt user, which may not reach
// this folder; the packages are checked against the signed lists either way.
APT::Sandbox::User "root";
// Signatures are checked against this machine's keys, its credentials used.
CONF
    private_apt_etc trusted "$system_trusted"
    private_apt_etc trustedparts "$system_trusted_parts"
    private_apt_etc netrc "$system_netrc"
    private_apt_etc netrcparts "$system_netrc_parts"
  } > "$apt/etc/apt.conf"
  export APT_CONFIG="$apt/apt.conf"
}

# NAME VALUE: one of this machine's Dir::Etc settings, where it has one.
private_apt_etc() {
  [ -z "$2" ] || echo "Dir::Etc::$1 \"$2\";"
}
