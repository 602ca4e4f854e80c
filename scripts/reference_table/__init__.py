"""The reference table's generator, in parts: its checks (checks.py: what it refuses) apart from its
drafting (drafting.py: the lines it writes for a reviewer to judge)."""
