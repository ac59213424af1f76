#include "app/app.h"
#include "app/state.h"

int main()
{
    startup();
    while (salir == 0)
        frame();
    picker_ending = true;
    return exit_status;
}
