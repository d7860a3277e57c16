/* The floor for the time from a key to the exit: the least a program can do
 * to read one key at a terminal.  It says "Press Enter", sets the terminal's
 * raw mode, reads once, puts the settings back and ends. */
#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

int main(void) {
    fputs("Press Enter", stdout);
    fflush(stdout);
    int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY);
    struct termios saved;
    if (terminal < 0 || tcgetattr(terminal, &saved) != 0) {
        return 1;
    }
    struct termios raw = saved;
    raw.c_lflag &= ~(tcflag_t)(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~(tcflag_t)IXON;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(terminal, TCSAFLUSH, &raw);
    char key[64];
    ssize_t got = read(terminal, key, sizeof key);
    tcsetattr(terminal, TCSAFLUSH, &saved);
    return got > 0 ? 0 : 1;
}
