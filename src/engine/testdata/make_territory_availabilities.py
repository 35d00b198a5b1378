#!/usr/bin/env python3
# Writes territory_availabilities_page1.json and _page2.json: one app's
# territory availabilities split over two listing pages, shaped as App Store
# Connect answers (links, paging metadata, included territories). "{base}"
# in the first page's next link is replaced by the test with its server.
import json
import os

CODES = ("USA CHN JPN GBR DEU FRA CAN AUS KOR TWN HKG SGP IND BRA MEX ESP ITA NLD SWE NOR DNK FIN CHE AUT BEL "
         "IRL PRT POL CZE HUN ROU GRC TUR ISR ARE SAU ZAF EGY NGA KEN RUS UKR KAZ THA VNM MYS IDN PHL NZL ARG "
         "CHL COL PER VEN ECU URY PRY BOL CRI PAN DOM GTM HND SLV NIC JAM TTO PAK BGD LKA UZB").split()
CURRENCY = {"USA": "USD", "JPN": "JPY", "GBR": "GBP", "DEU": "EUR", "FRA": "EUR", "CHN": "CNY"}


def ta(code):
    return {
        "type": "territoryAvailabilities",
        "id": "eyJzIjoiMTAwIiwidCI6Ii" + code,
        "attributes": {"available": True, "releaseDate": None, "preOrderEnabled": False,
                       "preOrderPublishDate": None, "contentStatuses": ["AVAILABLE"]},
        "relationships": {"territory": {"data": {"type": "territories", "id": code}}},
        "links": {"self": "https://api.appstoreconnect.apple.com/v1/territoryAvailabilities/" + code},
    }


def territory(code):
    return {"type": "territories", "id": code, "attributes": {"currency": CURRENCY.get(code, "USD")},
            "links": {"self": "https://api.appstoreconnect.apple.com/v1/territories/" + code}}


def page(codes, nxt):
    links = {"self": "https://api.appstoreconnect.apple.com/v2/appAvailabilities/av-1/territoryAvailabilities"}
    if nxt:
        links["next"] = nxt
    return {"data": [ta(c) for c in codes], "included": [territory(c) for c in codes], "links": links,
            "meta": {"paging": {"total": len(CODES), "limit": 40}}}


here = os.path.dirname(os.path.abspath(__file__))
first = page(CODES[:40], "{base}/v2/appAvailabilities/av-1/territoryAvailabilities?cursor=QA&limit=40&include=territory")
with open(os.path.join(here, "territory_availabilities_page1.json"), "w") as f:
    json.dump(first, f, indent=2)
with open(os.path.join(here, "territory_availabilities_page2.json"), "w") as f:
    json.dump(page(CODES[40:], None), f, indent=2)
