"""Filters a test adds to a router of testnet.py, in a table of their own, so that what
the router already does stays as it is.

    filters.let_out_only_tcp_to(router, "11.60.0.10", 3340)
"""


def let_out_only_tcp_to(router, addr, port):
    """From the router's inside network, only TCP to `addr`:`port` goes out (UDP and
    everything else is dropped); answers to what went out come back as before."""
    rules = f"""
table inet lumbrel_let_out {{
  chain forward {{
    type filter hook forward priority -10; policy accept;
    iifname "{router.lan_if}" oifname "{router.wan_if}" ip daddr {addr} tcp dport {port} accept
    iifname "{router.lan_if}" oifname "{router.wan_if}" drop
  }}
}}
"""
    router.run(["nft", "-f", "-"], input=rules)

