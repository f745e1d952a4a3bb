# Conveniences for developers; the README's commands do not need make.
.PHONY: setup build test run
setup: ; scripts/setup
build: ; bash -c 'source scripts/lib.sh && quelvo_ensure_setup && quelvo_build'
test: ; scripts/test
run: ; scripts/run
