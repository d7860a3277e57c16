/* The same dialogue written with C stdio, as the floor to measure the
 * program's start-up against: the same prompts, reading, table and closing
 * prompt, and the same look for a controlling terminal before the key wait. */
#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

static int matrix[4][5];
static struct {
    int row_major;
    int column_major;
} pairs[20];

int main(void) {
    for (int row = 0; row < 4; ++row) {
        printf("Enter %d numbers for %d string: ", 5, row + 1);
        fflush(stdout);
        for (int column = 0; column < 5; ++column) {
            if (scanf("%d", &matrix[row][column]) != 1) {
                matrix[row][column] = 0;
            }
        }
    }
    for (int k = 0; k < 20; ++k) {
        pairs[k].row_major = matrix[k / 5][k % 5];
        pairs[k].column_major = matrix[k % 4][k / 4];
    }
    printf("Result:\n");
    fflush(stdout);
    for (int k = 0; k < 20; ++k) {
        printf("%d %d \n", pairs[k].row_major, pairs[k].column_major);
        fflush(stdout);
    }
    printf("Press Enter");
    fflush(stdout);
    int terminal = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (terminal >= 0) {
        struct termios saved;
        struct termios raw;
        char key;
        tcgetattr(terminal, &saved);
        raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ECHO | ICANON | ISIG);
        tcsetattr(terminal, TCSAFLUSH, &raw);
        (void)read(terminal, &key, 1);
        tcsetattr(terminal, TCSAFLUSH, &saved);
        close(terminal);
    }
    return 0;
}
