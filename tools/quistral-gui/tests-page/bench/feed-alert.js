// The i-th alert of the benchmarks' feed (evaluated in the page as a function of `i`): about 900
// symbols, every type and tier, long and short details, a news headline on every sixth.
(i) => {
  const types = ['hod_break', 'lod_break', 'volume_acceleration', 'top_reversal', 'bottom_reversal', 'squeeze',
    'micro_squeeze'];
  const news = i % 6 === 0;
  return {
    timestamp: new Date(Date.now() - (100000 - i) * 1000).toISOString(),
    bar_timestamp: new Date(Date.now() - (100000 - i) * 1000).toISOString(),
    symbol: `S${(i * 7919) % 900}`,
    alert_type: types[i % 7],
    alert_type_code: 'HLVTBSM'[i % 7],
    price: 1 + (i % 500) / 10,
    move_percent: ((i % 40) - 20) / 2,
    volume_display: `${(i % 90) / 10 + 0.1}M`,
    volume_ratio: (i % 80) / 10,
    tier_display: 'ABC'[i % 3],
    details: i % 4 === 0 ? 'New high of day after a long consolidation with rising volume' : 'New high',
    country: ['US', 'CHN', 'GB', 'ISR', 'CA'][i % 5],
    float_shares: (i % 60) * 1_000_000,
    float_display: `${i % 60}M`,
    company_name: `Company ${i} Holdings`,
    sector: 'Technology',
    industry: 'Software',
    data_source: 'live',
    reverse_split_date: i % 9 === 0 ? new Date(Date.now() - (i % 120) * 86400000).toISOString() : null,
    has_breaking_news: news,
    news_headline: news ? `Company ${i} announces results` : null,
    latest_news_ts: news ? new Date().toISOString() : null,
    breaking_news_keywords: news ? ['FDA', 'AI'] : [],
    break_count: i % 6,
    acceleration_ratio: 2.5,
  };
}
