#version 460
// An empty dispatch: measures the cost of a submission on its own.
layout(local_size_x = 1) in;
void main() {}
