# Sourced by the scripts that start confined children or the whole node:
# whether this machine lets programs make user namespaces, found out as the
# fence finds it (the kernel's switches first, then one try), so a script
# checks what the node promises on the road it is on. Sets user_namespaces
# to 1 or 0 and, where they are refused, user_namespaces_why.
user_namespaces=1
user_namespaces_why=
road_setting() { cat "/proc/sys/$1" 2>/dev/null; }
if [ "$(road_setting user/max_user_namespaces)" = 0 ]; then
  user_namespaces_why="the kernel setting user.max_user_namespaces is 0"
elif [ "$(id -u)" != 0 ] && [ "$(road_setting kernel/unprivileged_userns_clone)" = 0 ]; then
  user_namespaces_why="the kernel setting kernel.unprivileged_userns_clone is 0"
elif [ "$(id -u)" != 0 ] && [ "$(road_setting kernel/apparmor_restrict_unprivileged_userns)" = 1 ]; then
  user_namespaces_why="AppArmor restricts unprivileged user namespaces"
elif ! road_out=$(unshare --user true 2>&1); then
  user_namespaces_why=${road_out:-unshare --user failed without a word}
fi
[ -z "$user_namespaces_why" ] || user_namespaces=0
# The fence's one line about that road, as the node logs it on its first start.
road_warning="this computer does not let programs make user namespaces ("
# The scrape's answer on that road.
road_scrape_refusal="scraping is off on this computer: it does not let programs make user namespaces ("
