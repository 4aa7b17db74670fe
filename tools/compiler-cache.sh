# Sourced by every script that configures a build (tools/build.sh, the
# sanitizer and fuzz builds, the Windows build): the compiler cache they share.
# ccache keeps it in the user's cache folder (${XDG_CACHE_HOME:-~/.cache}/ccache
# unless CCACHE_DIR says otherwise), outside the checkout, so that a machine
# that built the tree before rebuilds in minutes. Paths under the checkout are
# hashed relative to the build folder and the build folder's own path not at
# all: a fresh clone at another path hits what this one compiled.
# Sets compiler_cache_args: the cmake arguments that put it in front of the
# compilers (empty without ccache).
compiler_cache_args=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  compiler_cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  echo "compiler cache: ccache is missing (tools/install-deps.sh installs it); compiling everything" >&2
fi
