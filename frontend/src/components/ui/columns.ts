// A list table's column, defined once: its heading, its width and alignment,
// and what its cells show. A cell is plain text or a render function given
// here, or else the page's `cell-<key>` slot of the table; either way the
// heading and the cell sit under one key, so a column cannot gain a heading
// without its cells nor lose one of them.
import type { VNodeChild } from 'vue'

export interface ColumnDef<Row> {
  key: string
  // The heading as a message key, read in the console's language...
  header?: string
  // ...or a text of the page's own (a name such as "UDID", or words it puts
  // together).
  headerText?: string
  // A CSS width ("8rem", "12%"); columns without one share what is left.
  width?: string
  // Aligns the heading and the cells.
  align?: 'left' | 'right' | 'center'
  // The heading is read out but not drawn (a column of checkboxes, whose
  // cells say what they are): a table header is never empty.
  hideLabel?: boolean
  // Classes of each cell.
  class?: string
  // The test id of each cell.
  testid?: string
  // Other attributes of each cell (the row's own id).
  attrs?: (row: Row) => Record<string, string | undefined>
  // The cell's content; without it the table shows the `cell-<key>` slot.
  cell?: (row: Row, index: number) => VNodeChild
}

// Columns of rows of one type, checked against it.
export const defineColumns = <Row>(columns: ColumnDef<Row>[]): ColumnDef<Row>[] => columns

export function alignClass(c: { align?: ColumnDef<unknown>['align'] }): string {
  return c.align === 'right' ? 'text-right' : c.align === 'center' ? 'text-center' : ''
}
