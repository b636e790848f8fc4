# Sourced by the main job's scripts: builds the Release programs the main
# job runs and links them side by side into a new directory, as an
# installation's bin holds them. After it, $main_job_bin names that
# directory (the caller removes it) and $build_dir the build.
main_job_build_programs() {
  local top=$1
  build_dir="$top/build/release"
  "$top/scripts/install-deps.sh"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/keldrin-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
  export CCACHE_NOHASHDIR=1
  cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_SANITIZE=OFF \
    -DKD_WERROR=ON >/dev/null
  local programs=(kdmainjob kdserviced kdscheduled kdixd kdtool kdtar kdndmpd kdrobotd kdexec
    kddupvol kdnotify kdcnotify)
  cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${programs[@]}"
  main_job_bin=$(mktemp -d)
  local p path
  for p in "${programs[@]}"; do
    path=$(find "$build_dir/programs" -type f -name "$p" -perm -u+x | head -n 1)
    if [[ -z "$path" ]]; then
      echo "main job: $p was not built" >&2
      return 2
    fi
    ln -s "$path" "$main_job_bin/$p"
  done
}
