# The collection is imported as Ansible imports it: ansible_collections.morvex.device, from
# the folder above ansible_collections.
import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), *(['..'] * 5))))
