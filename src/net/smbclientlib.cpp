// Samba's client library is loaded when the first share session opens, not when the
// program starts. Linked directly it brings some 65 Samba libraries into every start of
// the window and of morvex-cli (about 12 MiB resident and most of the start-up time),
// also for serial upgrades that never touch a share.
//
// These are the library functions share.cpp calls, under their own names: each finds
// its counterpart in the library once and calls it. When the library cannot be loaded
// a context is never made, so the logon fails as any refused logon does.

#include <libsmbclient.h>

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>

namespace {

// The run-time name of the library the headers describe (Debian's libsmbclient0).
constexpr char libraryName[] = "libsmbclient.so.0";

void *library()
{
    static void *const handle = [] {
        void *h = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
        if (!h)
            std::fprintf(stderr, "morvex: cannot load %s: %s\n", libraryName, ::dlerror());
        return h;
    }();
    return handle;
}

template <typename Function>
Function resolve(const char *name)
{
    void *h = library();
    return h ? reinterpret_cast<Function>(::dlsym(h, name)) : nullptr;
}

}  // namespace

// The counterpart of the function it stands in, found once.
#define MORVEX_SMBC(name) static const auto real = resolve<decltype(&::name)>(#name)

extern "C" {

SMBCCTX *smbc_new_context(void)
{
    MORVEX_SMBC(smbc_new_context);
    if (!real)
        errno = ELIBACC;
    return real ? real() : nullptr;
}

SMBCCTX *smbc_init_context(SMBCCTX *context)
{
    MORVEX_SMBC(smbc_init_context);
    return real ? real(context) : nullptr;
}

int smbc_free_context(SMBCCTX *context, int shutdown_ctx)
{
    MORVEX_SMBC(smbc_free_context);
    return real ? real(context, shutdown_ctx) : -1;
}

void smbc_setDebug(SMBCCTX *c, int debug)
{
    MORVEX_SMBC(smbc_setDebug);
    if (real)
        real(c, debug);
}

void smbc_setLogCallback(SMBCCTX *c, void *private_ptr, smbc_debug_callback_fn fn)
{
    MORVEX_SMBC(smbc_setLogCallback);
    if (real)
        real(c, private_ptr, fn);
}

void smbc_setOptionDebugToStderr(SMBCCTX *c, smbc_bool b)
{
    MORVEX_SMBC(smbc_setOptionDebugToStderr);
    if (real)
        real(c, b);
}

void smbc_setOptionUserData(SMBCCTX *c, void *user_data)
{
    MORVEX_SMBC(smbc_setOptionUserData);
    if (real)
        real(c, user_data);
}

void *smbc_getOptionUserData(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getOptionUserData);
    return real ? real(c) : nullptr;
}

void smbc_setFunctionAuthDataWithContext(SMBCCTX *c, smbc_get_auth_data_with_context_fn fn)
{
    MORVEX_SMBC(smbc_setFunctionAuthDataWithContext);
    if (real)
        real(c, fn);
}

void smbc_setOptionNoAutoAnonymousLogin(SMBCCTX *c, smbc_bool b)
{
    MORVEX_SMBC(smbc_setOptionNoAutoAnonymousLogin);
    if (real)
        real(c, b);
}

void smbc_setOptionUseKerberos(SMBCCTX *c, smbc_bool b)
{
    MORVEX_SMBC(smbc_setOptionUseKerberos);
    if (real)
        real(c, b);
}

void smbc_setOptionFallbackAfterKerberos(SMBCCTX *c, smbc_bool b)
{
    MORVEX_SMBC(smbc_setOptionFallbackAfterKerberos);
    if (real)
        real(c, b);
}

void smbc_setOptionUseCCache(SMBCCTX *c, smbc_bool b)
{
    MORVEX_SMBC(smbc_setOptionUseCCache);
    if (real)
        real(c, b);
}

void smbc_setPort(SMBCCTX *c, uint16_t port)
{
    MORVEX_SMBC(smbc_setPort);
    if (real)
        real(c, port);
}

// The file functions come from a context, which exists only once the library is loaded.
smbc_opendir_fn smbc_getFunctionOpendir(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionOpendir);
    return real(c);
}

smbc_closedir_fn smbc_getFunctionClosedir(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionClosedir);
    return real(c);
}

smbc_open_fn smbc_getFunctionOpen(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionOpen);
    return real(c);
}

smbc_write_fn smbc_getFunctionWrite(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionWrite);
    return real(c);
}

smbc_close_fn smbc_getFunctionClose(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionClose);
    return real(c);
}

smbc_readdir_fn smbc_getFunctionReaddir(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionReaddir);
    return real(c);
}

smbc_unlink_fn smbc_getFunctionUnlink(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionUnlink);
    return real(c);
}

smbc_stat_fn smbc_getFunctionStat(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionStat);
    return real(c);
}

smbc_rename_fn smbc_getFunctionRename(SMBCCTX *c)
{
    MORVEX_SMBC(smbc_getFunctionRename);
    return real(c);
}

}  // extern "C"
