import { Host } from './harness.mjs';
const table = {
A:'阿啊爱安奥按昂', B:'八把爸白百班半包北本比边不部别冰波', C:'擦才菜参草层茶成吃出春从村错此超', D:'搭大打带当到的等地第点电东都对多',
E:'额饿恶儿而二耳恩鹅', F:'发法反饭方放飞非分风服父夫', G:'旮嘎该干刚高个给根更工公狗古关光国过哥', H:'哈还孩海汉好号和黑很红后湖花话黄回火',
J:'鸡机几己家加见江将交叫姐今进经九就觉军击基', K:'咔卡开看康考可克客空口哭苦快况', L:'垃拉来蓝老了雷冷里理力连两林六龙路绿论',
M:'妈马吗买满忙毛么没美门梦米面明名母木', N:'拿那哪奶南难脑呢内能你年鸟您牛农女', O:'哦噢欧偶', P:'怕爬拍排盘旁跑朋皮片漂平苹破普',
Q:'七期其起气千前强桥切亲青情请秋去全', R:'然让热人认日容肉如入软瑞', S:'撒仨三色森杀山上少谁身生十是手书水说四送岁孙',
T:'他她它太谈汤唐套特疼天田条听同头图土团推', W:'挖哇外完玩晚万王网为位文问我无五物', X:'夕西息系下夏先现想向小笑些写新心信星学雪',
Y:'丫压呀牙眼羊阳样要也夜一以因音应用有又鱼雨元月云', Z:'匝杂在再咱早怎张找这真正知中种周主住追准子自走最左作坐' };
const host = new Host();
const app = await host.start();
const r = await app.js(`const table = args[0];
  const old = [['A','阿'],['B','八'],['C','擦'],['D','搭'],['E','蛾'],['F','发'],['G','噶'],['H','哈'],['J','击'],['K','喀'],['L','垃'],['M','妈'],['N','拿'],['O','哦'],['P','啪'],['Q','七'],['R','然'],['S','撒'],['T','塌'],['W','挖'],['X','昔'],['Y','压'],['Z','匝']];
  const withAnchors = (anchors, ch) => { let l = '#'; for (const [x, a] of anchors) { if (ZH_COLL.compare(a, ch) > 0) break; l = x; } return l; };
  const bad = { now: [], old: [] };
  let n = 0;
  for (const [letter, chars] of Object.entries(table)) for (const ch of chars) {
    n++;
    if (pinyinInitial(ch) !== letter) bad.now.push(ch + letter + pinyinInitial(ch));
    if (withAnchors(old, ch) !== letter) bad.old.push(ch + letter + withAnchors(old, ch));
  }
  return { n, bad };`, table);
console.log(JSON.stringify(r));
await host.close();
