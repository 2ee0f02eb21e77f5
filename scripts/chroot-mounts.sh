# Sourced by the scripts that enter a chroot: mounts that are remembered as
# they are made, and all undone, newest first, when the script ends however
# it ends (the scripts run in a mount namespace of their own, so nothing
# outlives them even if an unmount fails).

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# mount_at TARGET MOUNT-ARGUMENTS...: mounts, and remembers it for the trap.
mount_at() {
  local target=$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}
