#!/bin/bash
# Side-by-side benchmark: the sidecar against llama.cpp's llama-bench and
# llama-server on the same model and thread count, printed as ratios.
#   run.sh SIDECAR_BIN LLAMA_SOURCE WORK_DIR [BUILD_TYPE [BACKEND_DIR]]
set -euo pipefail
sidecar=$1 src=$2 work=$3 build_type=${4:-Release} backends=${5:-}
[ -n "$build_type" ] || build_type=Release
here=$(cd "$(dirname "$0")" && pwd)
tools=$work/llama-tools
mkdir -p "$work"

# The reference programs, from the same source with the flags the project uses.
if [ ! -x "$tools/bin/llama-bench" ] || [ ! -x "$tools/bin/llama-server" ]; then
  cmake -S "$src" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DGGML_NATIVE=OFF -DGGML_CCACHE=OFF \
    -DGGML_BACKEND_DL=ON -DBUILD_SHARED_LIBS=ON -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF \
    -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_COMMON=ON >/dev/null
  cmake --build "$tools" -j5 --target llama-bench llama-server ggml-cpu >/dev/null
fi
# The Vulkan back-end the sidecar ships (compiled once from the same source)
# beside the references too, which load every back-end of their own folder.
vulkan=()
if [ -n "$backends" ] && [ -f "$backends/libggml-vulkan.so" ]; then
  cp -f "$backends/libggml-vulkan.so" "$tools/bin/"
  vulkan=(--vulkan)
fi

# A random-weight llama model of a few hundred MB, made once.
model=$work/models/bench/r1/bench.gguf
if [ ! -f "$model" ]; then
  mkdir -p "$(dirname "$model")"
  /usr/bin/python3 "$here/../../llm-sidecar/fixtures/make_gguf.py" "$src/gguf-py" llama "$model" \
    --embd 1024 --layers 12 --ff 2816 --heads 16 --vocab-extra 32000 --ctx 4096 --f16
fi

exec /usr/bin/python3 "$here/bench.py" --sidecar "$sidecar" --models "$work/models" --model "$model" \
  --llama-bench "$tools/bin/llama-bench" --llama-server "$tools/bin/llama-server" "${vulkan[@]}"
