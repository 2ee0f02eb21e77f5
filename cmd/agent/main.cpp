/*
 * The process exits with whatever status the agent's entry point returns.
 */
#include "cmd/agent/agent.h"

int main(int argc, char** argv) { return agent::cmd::Main(argc, argv); }
