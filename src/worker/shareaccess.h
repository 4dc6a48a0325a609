#pragma once
// The device share's account as the front ends reach it, through the worker: the saved
// account (loadShareAccount, saveShareAccount, shareAccountFile) and the password files
// (readPasswordFile). A run's account, saved or overridden, goes into its plan with
// setShareAccount (runadmission.h).

#include "shareaccount.h"
