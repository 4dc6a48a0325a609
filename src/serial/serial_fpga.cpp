// The FPGA: one short preparation step that names the FPGA, then data blocks of 1024
// bytes read strictly (a refusal is "send timeout", silent at the last block).

#include "filenames.h"
#include "serial_procedure.h"


using namespace morvex;
using namespace morvex::serial;

namespace {

SerialPart fpga(int target)
{
    SerialPart p;
    p.prepareCode = 0xF8;
    p.steps = {{0x0B, times::fpgaPrepareMs, 10, "update failed"}};
    p.prepareParam = target & 0xFF;
    return p;  // data blocks, strict echo, "update successful!": the defaults
}

}  // namespace

void morvex::serial::upgradeFpga(RunContext &ctx)
{
    // FPGA_1_V2.bin: the second field names the FPGA.
    const int target = fileNameField(ctx.image.fileName(), 1);
    SerialProcedure(ctx, fpga(target)).load();
}
