"""What the tests share: the harness that runs the program and the tools
for them, and what the program is expected to write."""
