# The DDS domain leases every DDS test, demo, benchmark and check of this
# machine takes (sim/ddsDomainLease.h): a process holds domain d while it
# holds a flock on "tamber-dds-domain-d.lock" in the temporary folder, so no
# two of them ever meet on the network. Sourced by the check scripts.

# Opens the lock file of domain $1 for reading into the file descriptor
# named by $2 (made when missing). Read-only, as the tests open it: a lock
# file another user made (a run under sudo, a colleague's checkout) is
# readable, rarely writable, and flock needs no more. Fails when the file
# cannot be opened; that domain is then not this process's to take.
dds_lease_open() {
  local file="${TMPDIR:-/tmp}/tamber-dds-domain-$1.lock"
  [ -e "$file" ] || { : >>"$file"; } 2>/dev/null || true
  { exec {fd_}<"$file"; } 2>/dev/null || return 1
  printf -v "$2" '%s' "$fd_"
}
