// The widget kit's own few texts, which follow the stored language directly
// rather than the message bundles.
import { isEnglish } from '@/lib/storage'

const texts = {
  copy: ['复制', 'Copy'],
  copied: ['已复制', 'Copied'],
  copyFailed: ['复制失败，请手动选择复制', 'Copy failed, please copy manually'],
  details: ['详情', 'Details'],
  copyDetails: ['复制详情', 'Copy details'],
  close: ['关闭', 'Close'],
  scrollBack: ['向前滚动', 'Scroll back'],
  scrollOn: ['向后滚动', 'Scroll on'],
} as const

export function kitText(key: keyof typeof texts): string {
  return texts[key][isEnglish() ? 1 : 0]
}
