// Starts and exits with status 0, doing nothing: what a statically linked
// program costs to run at all (bench/vesk.sh).
int main() { return 0; }
