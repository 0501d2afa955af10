#!/usr/bin/python3
"""The same 1,000 changes with openpyxl: load, write the cells, save.
    openpyxl_replace.py book.xlsx out.xlsx"""
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["data"]
for n in range(1000):
    c = ws.cell(2 + n * 50, 4)
    c.value = c.value + 1
wb.save(sys.argv[2])
