# -*- coding: utf-8 -*-
# What both modules support: check mode fully, no diff, POSIX hosts with morvex-cli.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):

    DOCUMENTATION = r'''
attributes:
  check_mode:
    description: Can run in check mode and return the changed status it predicts without changing the devices.
    support: full
  diff_mode:
    description: Would return what changed, or would change in check mode, when run with C(--diff).
    support: none
  platform:
    description: The managed hosts it runs on.
    support: full
    platforms: posix
'''
