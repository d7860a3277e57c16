/* A process that does nothing: the cost of exec and exit alone. */
int main(void) { return 0; }
