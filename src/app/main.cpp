#include "app/app.h"
#include "app/state.h"
#include "launch/launch.h"

int main()
{
    startup();
    while (salir == 0)
        frame();
    stage = kEnding;
    hand_over();
    return exit_status;
}
