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

# mount_root ROOT: what the tests need of a machine, inside ROOT. The root
# is a mount point of its own: unshare(1) in the process tests makes "/"
# private, which a plain directory cannot be.
mount_root() {
  local root=$1
  mount_at "$root" --bind "$root"
  mount_at "$root/proc" -t proc proc
  mount_at "$root/sys" --bind /sys -o ro
  mount_at "$root/dev" --bind /dev
  mount_at "$root/dev/pts" -t devpts devpts -o newinstance,ptmxmode=0666
  mount_at "$root/dev/shm" -t tmpfs tmpfs -o mode=1777
  mount_at "$root/tmp" -t tmpfs tmpfs -o mode=1777
}
