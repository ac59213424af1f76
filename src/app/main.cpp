#include "app/app.h"
#include "app/state.h"
#include "app/surroundings.h"
#include "launch/launch.h"

int main()
{
    startup();
    while (salir == 0)
        frame();
    begin_leaving();
    hand_over();
    return exit_status;
}
