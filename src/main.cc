// The host's entry point: builds everything in start-up order and tears it down.
int main(int, char **) {
  return 0;
}
