"""The fleet rehearsal (sim/fleet): a site proxy, a mirror and many simulated Macs."""
